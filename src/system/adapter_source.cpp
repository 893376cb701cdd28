#include "system/adapter_source.h"

#include <mutex>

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
};

std::mutex source_mutex;
std::shared_ptr<AdapterSource> installed_source;

}  // namespace

std::shared_ptr<AdapterSource> adapter_source() {
  std::lock_guard lock(source_mutex);
  if (!installed_source) installed_source = std::make_shared<SystemAdapters>();
  return installed_source;
}

void set_adapter_source(std::shared_ptr<AdapterSource> source) {
  std::lock_guard lock(source_mutex);
  installed_source = std::move(source);
}

}  // namespace pelio
