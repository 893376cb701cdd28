#include "events/emitter_config.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace pelio {
namespace {

struct EmitterConfigs {
  std::shared_mutex lock;
  EmitterConfig traffic;
  EmitterConfig status;
  std::atomic<std::uint64_t> generation{0};
};

EmitterConfigs& configs() {
  static EmitterConfigs instance;
  return instance;
}

}  // namespace

void update_traffic_config(EmitterConfig config) {
  auto& all = configs();
  {
    std::unique_lock guard(all.lock);
    all.traffic = std::move(config);
  }
  all.generation.fetch_add(1);
}

void update_status_config(EmitterConfig config) {
  auto& all = configs();
  {
    std::unique_lock guard(all.lock);
    all.status = std::move(config);
  }
  all.generation.fetch_add(1);
}

EmitterConfig traffic_config() {
  auto& all = configs();
  std::shared_lock guard(all.lock);
  return all.traffic;
}

EmitterConfig status_config() {
  auto& all = configs();
  std::shared_lock guard(all.lock);
  return all.status;
}

std::uint64_t emitter_config_generation() { return configs().generation.load(); }

void point_emitters_at(const std::string& base_url, const std::optional<std::string>& secret) {
  EmitterConfig config{base_url, secret, 1000};
  update_traffic_config(config);
  update_status_config(std::move(config));
}

}  // namespace pelio
