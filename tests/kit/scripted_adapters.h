#pragma once
// Network adapters as a test sets them, in place of the system's list (install with
// set_adapter_source).

#include <expected>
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

  void set(std::vector<platform::NetworkAdapter> adapters);
  void fail(std::string error);  // the list cannot be had
  void set_default_route(std::expected<platform::UnicastAddress, std::string> address);

 private:
  std::mutex mutex_;
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters_ = std::vector<platform::NetworkAdapter>{};
  std::expected<platform::UnicastAddress, std::string> route_ = std::unexpected(std::string("no default route"));
};

platform::UnicastAddress ipv4(const std::string& text);
platform::UnicastAddress ipv6(const std::string& text);
platform::NetworkAdapter adapter(std::string name, std::vector<platform::UnicastAddress> addresses);

}  // namespace pelio::test
