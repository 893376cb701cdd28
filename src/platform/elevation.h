#pragma once
// Running a program with full system rights on behalf of a user who has none: how privileged
// this process is, and one elevated run of another program behind the system's prompt.
//
// A refused prompt is told apart from a program that ran and failed, so callers can say that
// the user cancelled instead of quoting an exit code; a prompt that could not be shown (nothing
// here can ask for the password, the prompt's tool is missing) is told apart from a refusal,
// with its reason in this system's words.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelio::platform {

// How privileged this process is. Only NotPrivileged needs the prompt.
enum class PrivilegeLevel : std::uint8_t {
  NotPrivileged,
  Elevated,            // an elevated process (root on Linux)
  HighIntegrityAdmin,  // an administrator at high integrity without a separate elevation
};

// "NotPrivileged", "Elevated", "HighIntegrityAdmin".
std::string_view privilege_level_name(PrivilegeLevel level);

struct ElevatedRunRequest {
  std::string program;             // a full path, or a name looked up on the search path
  std::vector<std::string> args;   // each passed as one argument
  bool hidden = true;              // no window for the program, where the system shows one
};

// The exit code of a run that did not give one.
inline constexpr std::uint32_t no_exit_code = 0xFFFFFFFF;

struct ElevatedRunResult {
  enum class Outcome : std::uint8_t {
    Exited,       // the program ran; exit_code is its code
    Refused,      // the user dismissed or refused the prompt; the program did not run
    Unavailable,  // nothing could ask the user (no authentication agent); the program did not run
    NotStarted,   // the prompt's tool or the program could not be started
  };
  Outcome outcome = Outcome::NotStarted;
  std::uint32_t exit_code = no_exit_code;  // no_exit_code unless Exited
  // Why the program did not run, in this system's words (empty when it ran or none is known).
  std::string reason;
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Fails with "Failed to get process token: " or "Failed to get privilege level: " followed by
  // the system's error text.
  virtual std::expected<PrivilegeLevel, std::string> privilege_level() = 0;
  // Runs the program elevated and waits for it without a time limit (the prompt included).
  virtual ElevatedRunResult run_elevated(const ElevatedRunRequest& request) = 0;
};

// The words log lines use for this system and its elevation: "Linux" and "pkexec", "Windows"
// and "runas".
std::string_view system_name();
std::string_view elevation_tool_name();
// The service tool of service_control_request, by the name log lines give it ("systemctl", "sc").
std::string_view service_tool_name();

// The elevation of this system.
std::unique_ptr<Elevation> make_system_elevation();

// The program and arguments that start or stop (`verb` "start" or "stop") the registered
// service `service_name` through the system's own service tool, for an elevated run.
ElevatedRunRequest service_control_request(std::string_view verb, std::string_view service_name);

// A command that only echoes a word, for an elevated run whose one purpose is the prompt: the
// echo program on Linux; on Windows, which has no such program, the command interpreter's own.
ElevatedRunRequest echo_request();

}  // namespace pelio::platform
