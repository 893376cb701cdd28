/*
 * Keeps one process-wide flag behind a shared mutex; the object is never deleted, so it outlives
 * static destruction.
 */
#include "system/tun_manager.h"

#include <mutex>

namespace pelio {

TunManager& TunManager::instance() {
  static TunManager* manager = new TunManager;
  return *manager;
}

bool TunManager::enabled() const {
  std::shared_lock lock(lock_);
  return enabled_;
}

void TunManager::set_enabled(bool enabled) {
  std::unique_lock lock(lock_);
  enabled_ = enabled;
}

}  // namespace pelio
