/*
 * Keeps an optional replacement timer behind a mutex; while none is installed, each request is
 * passed on to the runtime's timer.
 */
#include "system/loop_timer.h"

#include <mutex>

namespace pelio {
namespace {

std::mutex installed_mutex;
std::shared_ptr<LoopTimer> installed;

}  // namespace

std::shared_ptr<LoopTimer> system_loop_timer() {
  std::lock_guard lock(installed_mutex);
  return installed ? installed : runtime_loop_timer();
}

void set_system_loop_timer(std::shared_ptr<LoopTimer> timer) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(timer);
}

}  // namespace pelio
