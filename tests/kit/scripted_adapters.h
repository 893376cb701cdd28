#pragma once
// Network adapters as a test sets them, in place of the system's list (install with
// set_adapter_source).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/adapter_source.h"

namespace pelio::test {

// Adapters as the test sets them.
class ScriptedAdapters final : public AdapterSource {
 public:
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters() override;
  std::expected<platform::UnicastAddress, std::string> default_route_address() override;
  // nullptr (a source that cannot tell of changes) until `report_changes(true)`.
  std::shared_ptr<void> watch_changes(std::function<void()> on_change) override;

  void set(std::vector<platform::NetworkAdapter> adapters);
  void fail(std::string error);  // the list cannot be had
  void set_default_route(std::expected<platform::UnicastAddress, std::string> address);
  // Whether watchers are given change reports (from then on).
  void report_changes(bool on);
  // Sends a change report to every watcher still held, on the calling thread.
  void report_change();
  // How many times the list was asked for.
  std::size_t lists();

 private:
  std::mutex mutex_;
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters_ = std::vector<platform::NetworkAdapter>{};
  std::expected<platform::UnicastAddress, std::string> route_ = std::unexpected(std::string("no default route"));
  bool reporting_ = false;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
  std::size_t lists_ = 0;
};

platform::UnicastAddress ipv4(const std::string& text);
platform::UnicastAddress ipv6(const std::string& text);
platform::NetworkAdapter adapter(std::string name, std::vector<platform::UnicastAddress> addresses);

}  // namespace pelio::test
