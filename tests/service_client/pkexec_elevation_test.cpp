// Elevation on Linux through a stand-in pkexec on a temporary path: what reaches pkexec, and how
// its exit codes read (126 a dismissed prompt, 127 no authorisation, told by what pkexec wrote;
// anything else is the program's).

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "platform/linux/elevation_linux.h"
#include "platform/process.h"
#include "service/service_kit.h"

namespace pelio {
namespace {

using Outcome = platform::ElevatedRunResult::Outcome;

struct FakePkexec {
  test::TempDir dir;
  std::filesystem::path program() const { return dir.path() / "pkexec"; }
  std::filesystem::path args_file() const { return dir.path() / "args"; }

  std::filesystem::path error_file() const { return dir.path() / "stderr"; }

  // A pkexec that writes its arguments, one a line, then `error_output` to its error output,
  // and exits with `code`.
  explicit FakePkexec(int code, const std::string& error_output = "") {
    test::write_file(error_file(), error_output);
    test::write_file(program(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                    args_file().string() + "'\ncat '" + error_file().string() + "' >&2\nexit " +
                                    std::to_string(code) + "\n");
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
  };
  for (const auto& [code, outcome, exit_code, reason] : cases) {
    const FakePkexec pkexec(code, code == 126 ? "Error executing command as another user: Request dismissed\n" : "");
    const auto run = pkexec.elevation()->run_elevated({"systemctl", {"start", "Pelio_service.service"}, true});
    EXPECT_EQ(run.outcome, outcome) << code;
    EXPECT_EQ(run.exit_code, exit_code) << code;
    EXPECT_EQ(run.reason, reason) << code;
  }
}

// 127 is pkexec's answer for three causes; the reason is the one its own words name, quoted.
TEST(PkexecElevation, ExitCode127SaysWhatPkexecSaid) {
  const std::string agent = "no polkit authentication agent could ask for the administrator password";
  const std::string denied = "the administrator rights were not granted: polkit does not allow it, or the password was wrong";
  const std::string any = "pkexec got no authorisation: it was not allowed, the password was wrong, or no polkit "
                          "authentication agent could ask for it";
  const std::pair<std::string, std::string> cases[] = {
      {"Error getting authority: Error initializing authority: Could not connect: No such file or directory\n",
       agent + " (pkexec exit code 127: Error getting authority: Error initializing authority: Could not connect: No "
               "such file or directory)"},
      {"Error executing command as another user: No authentication agent found.\n",
       agent + " (pkexec exit code 127: Error executing command as another user: No authentication agent found.)"},
      // A refusal by the rules, or the agent's last wrong password.
      {"Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
       denied + " (pkexec exit code 127: Error executing command as another user: Not authorized)"},
      {"Not authorized.\n\nThis incident has been reported.\n", denied + " (pkexec exit code 127: Not authorized.)"},
      {"", any + " (pkexec exit code 127)"},
      {"\n  \n", any + " (pkexec exit code 127)"},
      // Whatever else a program of that name writes is quoted as printable text of bounded length.
      {"\x1b[31mboom\x1b[0m\r\n", any + " (pkexec exit code 127: [31mboom[0m)"},
      {std::string(5000, 'x') + "\n", any + " (pkexec exit code 127: " + std::string(200, 'x') + ")"},
  };
  for (const auto& [error_output, reason] : cases) {
    const FakePkexec pkexec(127, error_output);
    const auto run = pkexec.elevation()->run_elevated({"systemctl", {"start", "Pelio_service.service"}, true});
    EXPECT_EQ(run.outcome, Outcome::Unavailable) << error_output;
    EXPECT_EQ(run.exit_code, platform::no_exit_code);
    EXPECT_EQ(run.reason, reason) << error_output;
  }
}

// The error output is read to its end beside the output: a pkexec that writes much to both is
// neither stalled nor cut short in its output.
TEST(PkexecElevation, ALongErrorOutputDoesNotStallTheRun) {
  test::TempDir dir;
  const auto program = dir.path() / "pkexec";
  test::write_file(program, "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' e >&2\nhead -c 300000 /dev/zero | tr '\\0' o\nexit 7\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  const auto run = platform::run_program(program.string(), {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->output, std::string(300000, 'o'));
  EXPECT_EQ(run->error_output, std::string(platform::program_error_output_limit, 'e'));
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
