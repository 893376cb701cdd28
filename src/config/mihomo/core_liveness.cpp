/*
 * Keeps one process-wide answerer behind a mutex; the setter swaps it and the asker copies it out.
 */
#include "config/mihomo/core_liveness.h"

#include <mutex>

namespace pelio {
namespace {

std::mutex& liveness_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<CoreLiveness>& installed() {
  static std::shared_ptr<CoreLiveness> liveness;
  return liveness;
}

}  // namespace

std::shared_ptr<CoreLiveness> set_core_liveness(std::shared_ptr<CoreLiveness> liveness) {
  std::lock_guard lock(liveness_mutex());
  installed().swap(liveness);
  return liveness;
}

bool core_is_alive() {
  std::shared_ptr<CoreLiveness> liveness;
  {
    // The lock covers only the copy. The shared pointer keeps the answerer alive through the call,
    // even if another thread replaces it.
    std::lock_guard lock(liveness_mutex());
    liveness = installed();
  }
  if (!liveness) return false;
  try {
    return liveness->is_alive();
  } catch (...) {
    // A failing question counts as a core that is not running.
    return false;
  }
}

}  // namespace pelio
