#pragma once
// Elevation in memory: the privilege level the test sets (or a failure of the privilege test),
// and elevated runs that are recorded and answered as the test says: the program's exit code,
// a refused prompt, or a prompt that could not be shown. `on_run` lets an accepted run do what
// the program would (for instance change a fake service's state).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"

namespace pelio::test {

class FakeElevation final : public platform::Elevation {
 public:
  platform::PrivilegeLevel level = platform::PrivilegeLevel::NotPrivileged;
  std::optional<std::string> level_failure;  // the privilege test fails with this text
  platform::ElevatedRunResult answer{platform::ElevatedRunResult::Outcome::Exited, 0};
  std::function<void(const platform::ElevatedRunRequest&)> on_run;  // called for runs that happen

  std::expected<platform::PrivilegeLevel, std::string> privilege_level() override;
  platform::ElevatedRunResult run_elevated(const platform::ElevatedRunRequest& request) override;

  std::vector<platform::ElevatedRunRequest> runs() const;

  // The answers a refused and an impossible prompt give.
  static platform::ElevatedRunResult refused();
  static platform::ElevatedRunResult not_started();
  // A prompt nothing could show (Linux: no polkit agent), with the system's reason.
  static platform::ElevatedRunResult unavailable();
  static platform::ElevatedRunResult exited(std::uint32_t code);

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ElevatedRunRequest> runs_;
};

}  // namespace pelio::test
