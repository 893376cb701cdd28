/*
 * Runs a program with administrator rights through pkexec and turns the way it ended into an
 * outcome with a readable reason. The exit code is sorted first into pkexec's own codes and then
 * the program's; for 127 the captured error output is searched for the cause and its first line
 * quoted. The remaining functions supply the tool names and ready-made requests for this platform.
 */
#include "platform/linux/elevation_linux.h"

#include <unistd.h>

#include "platform/process.h"

namespace pelio::platform {
namespace {

// The first line pkexec wrote, as printable text of bounded length (another program of the
// same name on the search path may write anything).
std::string first_output_line(std::string_view output) {
  constexpr std::size_t longest = 200;
  std::string line;
  for (const char c : output) {
    if (c == '\n') {
      // A line of nothing but spaces is skipped and the search goes on: "\n  \nNot authorized\n"
      // gives "Not authorized".
      if (line.find_first_not_of(' ') != std::string::npos) break;
      line.clear();
      continue;
    }
    // Where char is signed, bytes from 0x80 up would be negative and dropped as control
    // characters; the cast keeps UTF-8 text whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (line.size() < longest) line.push_back(c);
  }
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(' ');
  return line.substr(first, last - first + 1);
}

}  // namespace

std::string pkexec_not_authorized_reason(std::string_view error_output) {
  const std::string said = first_output_line(error_output);
  const std::string quoted = said.empty() ? std::string(" (pkexec exit code 127)") : " (pkexec exit code 127: " + said + ")";
  // The whole output is searched, not just the quoted line, and a missing agent wins if "Not
  // authorized" appears as well.
  if (error_output.find("No authentication agent") != std::string_view::npos ||
      error_output.find("Error getting authority") != std::string_view::npos) {
    return "no polkit authentication agent could ask for the administrator password" + quoted;
  }
  if (error_output.find("Not authorized") != std::string_view::npos) {
    return "the administrator rights were not granted: polkit does not allow it, or the password was wrong" + quoted;
  }
  return "pkexec got no authorisation: it was not allowed, the password was wrong, or no polkit authentication agent "
         "could ask for it" +
         quoted;
}

namespace {

// run_elevated goes through pkexec whatever privilege_level reports, so leaving out the prompt for
// a process that is already root is up to the caller.
class PkexecElevation final : public Elevation {
 public:
  explicit PkexecElevation(PkexecOptions options) : options_(std::move(options)) {}

  std::expected<PrivilegeLevel, std::string> privilege_level() override {
    const bool root = options_.is_root ? options_.is_root() : ::geteuid() == 0;
    return root ? PrivilegeLevel::Elevated : PrivilegeLevel::NotPrivileged;
  }

  ElevatedRunResult run_elevated(const ElevatedRunRequest& request) override {
    std::vector<std::string> args;
    args.reserve(request.args.size() + 1);
    // pkexec takes its first argument as the program to run and passes the rest on to it, so the
    // program has to come first.
    args.push_back(request.program);
    args.insert(args.end(), request.args.begin(), request.args.end());
    const auto run = run_program(options_.pkexec, args);
    if (!run) {
      if (run.error() == std::errc::no_such_file_or_directory) {
        return {ElevatedRunResult::Outcome::NotStarted, no_exit_code,
                "pkexec is not installed, so the administrator password cannot be asked for"};
      }
      return {ElevatedRunResult::Outcome::NotStarted, no_exit_code, "pkexec could not be started: " + run.error().message()};
    }
    // Tested before the cast to unsigned below, which would turn -1 into 4294967295.
    if (run->exit_code < 0) return {ElevatedRunResult::Outcome::NotStarted, no_exit_code, "pkexec ended without an exit code"};
    // 126 and 127 are taken as pkexec's own, so neither reaches the caller as Exited.
    if (run->exit_code == pkexec_dismissed) {
      return {ElevatedRunResult::Outcome::Refused, no_exit_code,
              "the administrator password prompt was dismissed or refused (pkexec exit code 126)"};
    }
    if (run->exit_code == pkexec_not_authorized) {
      return {ElevatedRunResult::Outcome::Unavailable, no_exit_code, pkexec_not_authorized_reason(run->error_output)};
    }
    return {ElevatedRunResult::Outcome::Exited, static_cast<std::uint32_t>(run->exit_code)};
  }

 private:
  PkexecOptions options_;
};

}  // namespace

std::unique_ptr<Elevation> make_pkexec_elevation(PkexecOptions options) {
  return std::make_unique<PkexecElevation>(std::move(options));
}

std::string_view system_name() { return "Linux"; }
std::string_view service_tool_name() { return "systemctl"; }
std::string_view elevation_tool_name() { return "pkexec"; }

std::unique_ptr<Elevation> make_system_elevation() { return make_pkexec_elevation(); }

// The suffix is added here, so the name comes without it: "restart" and "demo" become systemctl
// restart demo.service.
ElevatedRunRequest service_control_request(std::string_view verb, std::string_view service_name) {
  return {"systemctl", {std::string(verb), std::string(service_name) + ".service"}, true};
}

ElevatedRunRequest echo_request() { return {"echo", {"elevated"}, true}; }

}  // namespace pelio::platform
