#include "auth/session_generation.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace pelio {
namespace {

std::atomic<std::uint64_t> generation{1};
// Shared by the writes of a session, held alone while the number moves.
std::shared_mutex moving;

}  // namespace

std::uint64_t current_session_generation() { return generation.load(); }

std::uint64_t begin_new_session_generation() {
  std::unique_lock lock(moving);
  return generation.fetch_add(1) + 1;
}

bool write_for_session(std::uint64_t session, const std::function<void()>& write) {
  std::shared_lock lock(moving);
  if (generation.load() != session) return false;
  write();
  return true;
}

}  // namespace pelio
