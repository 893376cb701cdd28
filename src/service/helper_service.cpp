/*
 * Runs the operations on the helper service by one of two routes, chosen by the client's privilege
 * level: through an elevated run when it is not privileged, directly otherwise. Starting and
 * stopping share one path and differ only in a constant table of words, access rights and goal
 * state; installing and uninstalling share another, which runs the service's own program. A failed
 * start or stop is weighed against the service's actual state before it is reported, except after
 * a refused prompt or when the direct route cannot reach the manager. The tools behind all this
 * are one process-wide set under a mutex, handed out as copies.
 */
#include "service/helper_service.h"

#include <mutex>

#include "platform/elevation.h"
#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/service_ipc.h"
#include "platform/service_manager.h"
#include "service/elevation_refusal.h"
#include "utils/debug_text.h"
#include "utils/io_error.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::service::manager";

using platform::ElevatedRunResult;
using platform::PrivilegeLevel;

std::unexpected<std::string> fail_text(std::string text) { return std::unexpected(std::move(text)); }

const std::string service_name(platform::helper_service_name);

// An exit code as the failure texts write it: signed, in "Some(...)".
std::string exit_code_text(std::uint32_t code) { return "Some(" + std::to_string(static_cast<std::int32_t>(code)) + ")"; }

// A text with this system's words: "{tool}" is its service tool ("systemctl", "sc"),
// "{elevator}" what asks for the rights ("pkexec", "runas").
std::string in_system_words(std::string_view text) {
  std::string out(text);
  // Both marks are looked up in every text, so one without marks comes back unchanged.
  const std::pair<std::string_view, std::string_view> words[] = {{"{tool}", platform::service_tool_name()},
                                                                  {"{elevator}", platform::elevation_tool_name()}};
  for (const auto& [mark, word] : words) {
    // The search goes on behind the inserted word, so a word is never scanned again and the loop
    // ends. With "Running {tool} start" and "systemctl" the mark is found at 8 and the next search
    // begins at 17.
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + word.size())) {
      out.replace(at, mark.size(), word);
    }
  }
  return out;
}

void log_in_system_words(std::string_view text) { log_info(log_target, in_system_words(text)); }

// The words that differ between starting and stopping the service.
struct Control {
  std::string_view verb;                // the service tool's verb
  // Does three jobs: names the target, selects start or stop in send_control, and is the state
  // unless_already compares with.
  ServiceState goal;                    // the state the control leads to
  std::uint32_t access;                 // asked for when opening the service
  std::string_view elevated_log;        // before the elevated run
  std::string_view elevated_done_log;   // after it (empty: none)
  std::string_view direct_log;          // before the direct control (empty: none)
  // Marks in this text are replaced before use, while `failure` is used as it stands and must not
  // contain any.
  std::string_view connect_failure;     // the manager cannot be reached
  std::string_view failure;             // the control failed
  std::string_view done_log;            // the control succeeded
  std::string_view already_log;         // the service already was in the goal state
};

constexpr Control start_control{
    "start",
    ServiceState::Running,
    platform::service_access::start | platform::service_access::query_status,
    "Running {tool} start with elevation...",
    "Service start command executed with elevation",
    "Running {tool} start directly (already elevated)...",
    "Failed to execute {tool} start: ",
    "Failed to start service: ",
    "Service started successfully",
    "Service already running",
};

// The two empty logs are skipped by their users. Both failure texts are the same, so a stop that
// cannot reach the manager reads like one the service rejected.
constexpr Control stop_control{
    "stop",
    ServiceState::Stopped,
    platform::service_access::stop | platform::service_access::query_status,
    "Running {tool} stop with elevation...",
    "",
    "",
    "Failed to stop service: ",
    "Failed to stop service: ",
    "Service stopped successfully",
    "Service already stopped",
};

// The words that differ between installing and uninstalling.
struct Setup {
  std::string_view argument;
  std::string_view path_log;
  bool logs_privilege;
  std::string_view elevated_log;
  std::string_view direct_log;
  std::string_view run_failure;
  std::string_view exit_failure;
  std::string_view done_log;
};

constexpr Setup install_setup{
    "install",
    "Installing service from: ",
    true,
    "Running installer with elevation ({elevator})...",
    "Running installer directly (already elevated)...",
    "Failed to run installer: ",
    "Failed to install service with exit code: ",
    "Service installed successfully",
};

constexpr Setup uninstall_setup{
    "uninstall",
    "Uninstalling service from: ",
    false,
    "Running uninstaller with elevation ({elevator})...",
    "Running uninstaller directly (already elevated)...",
    "Failed to run uninstaller: ",
    "Failed to uninstall service with exit code: ",
    "Service uninstalled successfully",
};

// The failure text of an elevated run that did not succeed: a refused prompt says so; a prompt
// that could not be shown says why, in the system's words (never as a refusal: nobody was
// asked).
std::string elevated_failure(std::string text, const ElevatedRunResult& run) {
  // Returns before the reason is looked at, so the suffix stays the very end of the text, as
  // callers are promised.
  if (run.outcome == ElevatedRunResult::Outcome::Refused) return text + std::string(elevation_cancelled_suffix);
  // A program that ran and exited with an error adds nothing here: its exit code is already in the
  // text.
  if (run.outcome != ElevatedRunResult::Outcome::Exited && !run.reason.empty()) text += " (" + run.reason + ")";
  return text;
}

// An unreadable privilege level is an error of its own, not a guess at either route, so the caller
// stops before anything is sent or shown.
TextResult<bool> needs_prompt(const HelperServiceTools& tools) {
  const auto level = tools.elevation->privilege_level();
  if (!level) return std::unexpected(level.error());
  return *level == PrivilegeLevel::NotPrivileged;
}

// A control that did not go through: still success when the service already is where it was
// sent (started while running, stopped while stopped).
TextResult<void> unless_already(const HelperServiceTools& tools, const Control& control, std::string failure) {
  // Asks afresh over a new connection. Only the exact goal counts: a failed start with the service
  // still Starting stays a failure, and so does a failed stop of a service that is NotInstalled. A
  // service that is just stopping reads as Stopped, so a failed stop then succeeds.
  if (query_helper_service(tools) == control.goal) {
    log_info(log_target, control.already_log);
    return {};
  }
  return fail_text(std::move(failure));
}

TextResult<void> control_elevated(const HelperServiceTools& tools, const Control& control) {
  log_in_system_words(control.elevated_log);
  const auto run = tools.elevation->run_elevated(platform::service_control_request(control.verb, service_name));
  if (!control.elevated_done_log.empty()) log_info(log_target, control.elevated_done_log);
  // The exit code counts only when the program really exited, so both are tested. A zero exit is
  // taken as success without asking for the state.
  if (run.outcome == ElevatedRunResult::Outcome::Exited && run.exit_code == 0) return {};
  // The code is printed signed: 4294967295 becomes "exit code Some(-1)".
  std::string failure = elevated_failure(std::string(control.failure) + "exit code " + exit_code_text(run.exit_code), run);
  // A refused prompt is a refusal whatever state the service is in.
  if (run.outcome == ElevatedRunResult::Outcome::Refused) return fail_text(std::move(failure));
  return unless_already(tools, control, std::move(failure));
}

// Sends the control through the service manager; the manager and the service are closed on
// return, before anything else asks about the service.
platform::ServiceResult<void> send_control(const HelperServiceTools& tools, const Control& control,
                                           bool& manager_reached) {
  auto connection = tools.manager->connect(platform::manager_access::connect);
  // Set before the first return, because the caller sees only one error value and needs to know
  // which step it came from to pick the right text.
  manager_reached = connection.has_value();
  if (!connection) return std::unexpected(connection.error());
  // Declared after the connection and therefore destroyed before it; keep this order so the
  // service is let go while its manager is still connected.
  auto service = (*connection)->open_service(service_name, control.access);
  if (!service) return std::unexpected(service.error());
  // Only Running and Stopped occur as goals in the two tables; any other value would send a stop.
  return control.goal == ServiceState::Running ? (*service)->start() : (*service)->send_stop();
}

TextResult<void> control_directly(const HelperServiceTools& tools, const Control& control) {
  if (!control.direct_log.empty()) log_in_system_words(control.direct_log);
  bool manager_reached = false;
  const auto sent = send_control(tools, control, manager_reached);
  // No state check here: the query needs the same manager, and without it could only answer
  // NotInstalled, which is never a goal.
  if (!manager_reached) return fail_text(in_system_words(control.connect_failure) + sent.error());
  if (sent) {
    log_info(log_target, control.done_log);
    return {};
  }
  return unless_already(tools, control, std::string(control.failure) + sent.error());
}

// The privilege level is read again for every control rather than remembered, so replaced tools
// take effect at once.
TextResult<void> control_service(const HelperServiceTools& tools, const Control& control) {
  const auto prompt = needs_prompt(tools);
  if (!prompt) return std::unexpected(prompt.error());
  return *prompt ? control_elevated(tools, control) : control_directly(tools, control);
}

TextResult<void> set_up_service(const HelperServiceTools& tools, const Setup& setup) {
  // Looked up before anything else, so a missing program fails without the user being prompted.
  const auto program = find_helper_service_exe(tools);
  if (!program) return fail_text("Service executable not found");
  log_info(log_target, std::string(setup.path_log) + path_debug_text(*program));
  // Read here rather than through needs_prompt because the level itself is also logged for an
  // install.
  const auto level = tools.elevation->privilege_level();
  if (!level) return std::unexpected(level.error());
  if (setup.logs_privilege) {
    log_info(log_target, "Current privilege level: " + std::string(platform::privilege_level_name(*level)));
  }

  std::uint32_t exit_code = 0;
  // Stands for the direct route too: with the outcome Exited, elevated_failure returns its text
  // unchanged, so both routes can share the check at the end.
  ElevatedRunResult elevated{ElevatedRunResult::Outcome::Exited, 0};
  if (*level == PrivilegeLevel::NotPrivileged) {
    log_in_system_words(setup.elevated_log);
    elevated = tools.elevation->run_elevated({program->string(), {std::string(setup.argument)}, true});
    exit_code = elevated.exit_code;
  } else {
    log_info(log_target, setup.direct_log);
    const auto run = platform::run_program(program->string(), {std::string(setup.argument)});
    // The program could not be run at all, which has a text of its own; a program that ran and
    // failed is told by its exit code below.
    if (!run) return fail_text(std::string(setup.run_failure) + io_error_text(run.error()));
    // The cast keeps the bits and exit_code_text turns them back, so an exit code of -1 is still
    // reported as "Some(-1)".
    exit_code = static_cast<std::uint32_t>(run->exit_code);
  }
  if (exit_code != 0) return fail_text(elevated_failure(std::string(setup.exit_failure) + exit_code_text(exit_code), elevated));
  log_info(log_target, setup.done_log);
  return {};
}

std::optional<std::filesystem::path> own_program_folder(const HelperServiceTools& tools) {
  // A folder set in the tools wins and is not checked here; the lookup below then simply finds
  // nothing in a wrong one.
  if (tools.program_folder) return tools.program_folder;
  const auto program = platform::current_executable_path();
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path();
}

// Guards current_tools; it is held for making, copying or replacing the tools, not while an
// operation uses them.
std::mutex tools_mutex;
std::optional<HelperServiceTools> current_tools;

}  // namespace

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::NotInstalled: return "NotInstalled";
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::Running: return "Running";
    case ServiceState::Starting: return "Starting";
  }
  // Reached only by a value outside the enumeration.
  return "Stopped";
}

HelperServiceTools helper_service_tools() {
  std::lock_guard lock(tools_mutex);
  // Checked and filled under one lock, so two first callers cannot make two sets. Tools set
  // beforehand keep the system's from being made.
  if (!current_tools) {
    current_tools = HelperServiceTools{platform::make_system_service_manager(), platform::make_system_elevation(), {}};
  }
  // A copy shares ownership of the manager and the elevation, so an operation under way keeps its
  // tools alive even when they are replaced meanwhile.
  return *current_tools;
}

void set_helper_service_tools(HelperServiceTools tools) {
  std::lock_guard lock(tools_mutex);
  current_tools = std::move(tools);
}

std::optional<std::filesystem::path> find_helper_service_exe(const HelperServiceTools& tools) {
  const auto folder = own_program_folder(tools);
  if (!folder) return std::nullopt;
  const std::string_view name = platform::helper_service_program_name();
  // The order is the preference: a program beside the client hides one in "sidecar".
  for (const auto& candidate : {*folder / name, *folder / "sidecar" / name}) {
    // With the error code a folder that cannot be read counts as not having the program instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

ServiceState query_helper_service(const HelperServiceTools& tools) {
  auto connection = tools.manager->connect(platform::manager_access::connect);
  // A manager that cannot be reached, a service that cannot be opened and a state that cannot be
  // read all give the same answer, so NotInstalled does not prove that the service is absent.
  if (!connection) return ServiceState::NotInstalled;
  auto service = (*connection)->open_service(service_name, platform::service_access::query_status);
  if (!service) return ServiceState::NotInstalled;
  const auto state = (*service)->query_state();
  if (!state) return ServiceState::NotInstalled;
  // The two enumerations share a name but not their values, so states are mapped one by one and
  // never cast.
  switch (*state) {
    case platform::ServiceState::Running: return ServiceState::Running;
    case platform::ServiceState::StartPending: return ServiceState::Starting;
    default: return ServiceState::Stopped;  // stopped, stopping, and states the client has no word for
  }
}

TextResult<void> start_helper_service(const HelperServiceTools& tools) {
  log_info(log_target, "Starting service '" + service_name + "' via sc...");
  return control_service(tools, start_control);
}

TextResult<void> stop_helper_service(const HelperServiceTools& tools) {
  log_info(log_target, "Stopping service '" + service_name + "'...");
  return control_service(tools, stop_control);
}

TextResult<void> install_helper_service(const HelperServiceTools& tools) { return set_up_service(tools, install_setup); }

TextResult<void> uninstall_helper_service(const HelperServiceTools& tools) {
  return set_up_service(tools, uninstall_setup);
}

}  // namespace pelio
