/*
 * Keeps one backend pair for the whole process behind a reader-writer lock: a writer replaces both
 * texts under the exclusive lock and readers copy them under the shared one, so no reader sees a
 * mixed pair.
 */
#include "api/api_state.h"

#include <mutex>
#include <shared_mutex>

namespace pelio {
namespace {

struct ApiStateSlot {
  std::shared_mutex lock;
  std::optional<ApiState> state;
};

ApiStateSlot& slot() {
  static ApiStateSlot instance;
  return instance;
}

}  // namespace

void set_api_state(std::string best_api, std::string api_path) {
  ApiState next{std::move(best_api), std::move(api_path)};
  std::unique_lock lock(slot().lock);
  slot().state = std::move(next);
}

std::optional<ApiState> read_api_state() {
  std::shared_lock lock(slot().lock);
  return slot().state;
}

void reset_api_state_for_tests() {
  std::unique_lock lock(slot().lock);
  slot().state.reset();
}

}  // namespace pelio
