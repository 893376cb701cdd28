/*
 * Answers privilege queries and elevated runs from fields the test sets, and keeps a list of the
 * run requests, including those answered as refused.
 */
#include "kit/fake_elevation.h"

namespace pelio::test {

using Outcome = platform::ElevatedRunResult::Outcome;

std::expected<platform::PrivilegeLevel, std::string> FakeElevation::privilege_level() {
  if (level_failure) return std::unexpected(*level_failure);
  return level;
}

platform::ElevatedRunResult FakeElevation::run_elevated(const platform::ElevatedRunRequest& request) {
  {
    // The lock covers only the list, so on_run may call runs() without deadlocking.
    std::lock_guard lock(mutex_);
    runs_.push_back(request);
  }
  // The callback runs before the answer is returned, so its effects are in place when the caller
  // sees the exit code.
  if (answer.outcome == Outcome::Exited && on_run) on_run(request);
  return answer;
}

std::vector<platform::ElevatedRunRequest> FakeElevation::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

platform::ElevatedRunResult FakeElevation::refused() { return {Outcome::Refused, platform::no_exit_code}; }
platform::ElevatedRunResult FakeElevation::not_started() { return {Outcome::NotStarted, platform::no_exit_code}; }
platform::ElevatedRunResult FakeElevation::unavailable() {
  return {Outcome::Unavailable, platform::no_exit_code, "no authentication agent could ask for the password"};
}
platform::ElevatedRunResult FakeElevation::exited(std::uint32_t code) { return {Outcome::Exited, code}; }

}  // namespace pelio::test
