/*
 * Hands out one shared source of network adapters, which by default forwards to the platform
 * layer. Replacing it affects later callers only: whoever already holds the old source keeps it
 * alive through its own pointer.
 */
#include "system/adapter_source.h"

#include <mutex>

#include "platform/network_change_watch.h"
#include "utils/log.h"

namespace pelio {
namespace {

class SystemAdapters final : public AdapterSource {
 public:
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters() override {
    return platform::list_network_adapters();
  }
  std::expected<platform::UnicastAddress, std::string> default_route_address() override {
    return platform::default_route_address();
  }
  std::shared_ptr<void> watch_changes(std::function<void()> on_change) override {
    auto watch = platform::NetworkChangeWatch::start(std::move(on_change));
    if (!watch) {
      log_warn("pelio_lib::system::network", "[NetworkMonitor] No change notifications from the system (" + watch.error() +
                                                 "), looking at the adapters every 5 s");
      return nullptr;
    }
    // The handle is returned as shared_ptr<void>, which still destroys the watch as its real type
    // once the last holder lets go.
    return std::shared_ptr<platform::NetworkChangeWatch>(std::move(*watch));
  }
};

std::mutex source_mutex;
std::shared_ptr<AdapterSource> installed_source;

}  // namespace

std::shared_ptr<AdapterSource> adapter_source() {
  std::lock_guard lock(source_mutex);
  // Made on first use, and again on the first call after nullptr was installed.
  if (!installed_source) installed_source = std::make_shared<SystemAdapters>();
  return installed_source;
}

void set_adapter_source(std::shared_ptr<AdapterSource> source) {
  std::lock_guard lock(source_mutex);
  installed_source = std::move(source);
}

}  // namespace pelio
