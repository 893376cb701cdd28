#pragma once
// Where this subsystem gets the machine's network adapters from: the system's list unless a
// test installed a scripted one.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/network_adapters.h"

namespace pelio {

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  virtual std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters() = 0;
  virtual std::expected<platform::UnicastAddress, std::string> default_route_address() = 0;
  // Calls `on_change` (on another thread) after each change of the adapters the system reports,
  // for as long as the returned handle is kept; nullptr when this source cannot tell of changes,
  // and a watcher then has to look at the list from time to time.
  virtual std::shared_ptr<void> watch_changes(std::function<void()> on_change) {
    (void)on_change;
    return nullptr;
  }
};

std::shared_ptr<AdapterSource> adapter_source();
// Installs `source` (nullptr: the system's again).
void set_adapter_source(std::shared_ptr<AdapterSource> source);

}  // namespace pelio
