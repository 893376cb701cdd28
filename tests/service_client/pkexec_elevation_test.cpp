// Elevation on Linux through a stand-in pkexec on a temporary path: what reaches pkexec, and how
// its exit codes read (126 a dismissed prompt, 127 no way to ask; anything else is the
// program's).

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "platform/linux/elevation_linux.h"
#include "service/service_kit.h"

namespace pelio {
namespace {

using Outcome = platform::ElevatedRunResult::Outcome;

struct FakePkexec {
  test::TempDir dir;
  std::filesystem::path program() const { return dir.path() / "pkexec"; }
  std::filesystem::path args_file() const { return dir.path() / "args"; }

  // A pkexec that writes its arguments, one a line, and exits with `code`.
  explicit FakePkexec(int code) {
    test::write_file(program(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                    args_file().string() + "'\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(program(), std::filesystem::perms(0755));
  }

  std::unique_ptr<platform::Elevation> elevation(bool root = false) const {
    return platform::make_pkexec_elevation({program().string(), [root] { return root; }});
  }
};

TEST(PkexecElevation, RootIsElevatedAndAnyoneElseIsNot) {
  const FakePkexec pkexec(0);
  EXPECT_EQ(pkexec.elevation(true)->privilege_level().value(), platform::PrivilegeLevel::Elevated);
  EXPECT_EQ(pkexec.elevation(false)->privilege_level().value(), platform::PrivilegeLevel::NotPrivileged);
}

TEST(PkexecElevation, RunsTheProgramWithItsArgumentsThroughPkexec) {
  const FakePkexec pkexec(0);
  const auto run = pkexec.elevation()->run_elevated({"/opt/pelio/pelio-service", {"install", "a b", ""}, true});
  EXPECT_EQ(run.outcome, Outcome::Exited);
  EXPECT_EQ(run.exit_code, 0U);
  EXPECT_EQ(test::read_file(pkexec.args_file()), "/opt/pelio/pelio-service\ninstall\na b\n\n");
}

TEST(PkexecElevation, ExitCodesTellTheProgramsFailureFromARefusalAndFromNoPrompt) {
  const std::tuple<int, Outcome, std::uint32_t, std::string> cases[] = {
      {3, Outcome::Exited, 3U, ""},
      {1, Outcome::Exited, 1U, ""},
      {126, Outcome::Refused, platform::no_exit_code,
       "the administrator password prompt was dismissed or refused (pkexec exit code 126)"},
      // "Error getting authority": no polkit agent (or authority) to ask the user at all.
      {127, Outcome::Unavailable, platform::no_exit_code,
       "no polkit authentication agent could ask for the administrator password (pkexec exit code 127)"},
  };
  for (const auto& [code, outcome, exit_code, reason] : cases) {
    const FakePkexec pkexec(code);
    const auto run = pkexec.elevation()->run_elevated({"systemctl", {"start", "Pelio_service.service"}, true});
    EXPECT_EQ(run.outcome, outcome) << code;
    EXPECT_EQ(run.exit_code, exit_code) << code;
    EXPECT_EQ(run.reason, reason) << code;
  }
}

TEST(PkexecElevation, NoPkexecMeansThePromptCouldNotBeShown) {
  test::TempDir dir;
  const auto elevation = platform::make_pkexec_elevation({(dir.path() / "pkexec").string(), [] { return false; }});
  const auto run = elevation->run_elevated({"systemctl", {"stop", "Pelio_service.service"}, true});
  EXPECT_EQ(run.outcome, Outcome::NotStarted);
  EXPECT_EQ(run.exit_code, platform::no_exit_code);
  EXPECT_EQ(run.reason, "pkexec is not installed, so the administrator password cannot be asked for");
}

TEST(PkexecElevation, LogLinesNameLinuxAndItsTools) {
  EXPECT_EQ(platform::system_name(), "Linux");
  EXPECT_EQ(platform::elevation_tool_name(), "pkexec");
  EXPECT_EQ(platform::service_tool_name(), "systemctl");
}

TEST(PkexecElevation, TheServiceToolStartsAndStopsTheUnit) {
  const auto start = platform::service_control_request("start", "Pelio_service");
  EXPECT_EQ(start.program, "systemctl");
  EXPECT_EQ(start.args, (std::vector<std::string>{"start", "Pelio_service.service"}));
  EXPECT_EQ(platform::service_control_request("stop", "Pelio_service").args,
            (std::vector<std::string>{"stop", "Pelio_service.service"}));
}

}  // namespace
}  // namespace pelio
