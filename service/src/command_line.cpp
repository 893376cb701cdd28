/*
 * Turns the program's first argument into one action on the service manager and an exit code.
 * run_command_line picks the action; each action opens its own manager connection or, for "run",
 * enters the dispatcher, and hands back an Outcome that is either empty or holds the message to
 * print. Answers go to the context's output stream as they arise, while the error text is written
 * in one place at the end. The manager, the streams, the pause and the program checks all come in
 * through the context, so the actions keep no state between calls.
 */
#include "command_line.h"

#include <ostream>
#include <string_view>

#include "platform/service_ipc.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

using platform::ServiceState;
namespace access = platform::service_access;

// A failed step: the message after "Error: ".
using Outcome = TextResult<void>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

const std::string service_name(platform::helper_service_name);

// The words "status" prints. The switch has no default, so a value outside the listed states falls
// through to "Unknown".
std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "Starting";
    case ServiceState::StopPending: return "Stopping";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "Resuming";
    case ServiceState::PausePending: return "Pausing";
    case ServiceState::Paused: return "Paused";
  }
  return "Unknown";
}

// Flushed line by line, so a progress line such as "Service already exists, starting..." is out
// before the next call to the manager begins.
void print(const CommandLineContext& context, std::string_view line) { context.out << line << '\n' << std::flush; }

// A failed call of the manager in "install": the step and the manager's fixed text, then, on a
// line of its own, what the system said, so whoever installs sees why (a service of that name
// still marked for deletion, say).
std::unexpected<std::string> manager_fail(const CommandLineContext& context, std::string_view step,
                                          const std::string& error) {
  std::string text = std::string(step) + error;
  // An empty detail adds nothing, so the message then stays on one line.
  if (const auto detail = context.manager.last_failure_detail(); !detail.empty()) text += "\n" + detail;
  return fail(std::move(text));
}

// "install" found the service stopped: start it on a connection of its own.
Outcome start_existing(const CommandLineContext& context) {
  auto manager = context.manager.connect(platform::manager_access::connect);
  if (!manager) return manager_fail(context, "Failed to connect to service manager: ", manager.error());
  // The handle "install" holds was opened for querying only, so the right to start has to be asked
  // for here.
  auto service = (*manager)->open_service(service_name, access::start | access::query_status);
  if (!service) return manager_fail(context, "Failed to open service: ", service.error());
  const auto state = (*service)->query_state();
  if (!state) return manager_fail(context, "Failed to query service status: ", state.error());
  // The state is read again because the service may have started since "install" looked. Running
  // now counts as success, whereas "install" fails when its own first look finds it running.
  if (*state == ServiceState::Running) {
    print(context, "Service is already running");
    return {};
  }
  if (auto started = (*service)->start(); !started) return manager_fail(context, "Failed to start service: ", started.error());
  print(context, "Service started successfully");
  return {};
}

Outcome install(const CommandLineContext& context) {
  auto manager =
      context.manager.connect(platform::manager_access::connect | platform::manager_access::create_service);
  if (!manager) return manager_fail(context, "Failed to connect to service manager: ", manager.error());

  // Neither a failed open nor a failed query ends "install": both go on to creation, whose error
  // is the one reported if the service cannot be made.
  if (auto existing = (*manager)->open_service(service_name, access::query_status)) {
    if (const auto state = (*existing)->query_state()) {
      if (*state == ServiceState::Running) return fail("Service is already running");
      if (*state == ServiceState::Stopped) {
        print(context, "Service already exists, starting...");
        return start_existing(context);
      }
      // Any other state: creation below fails, because the service exists.
    }
  }

  const auto executable = context.current_executable();
  if (!executable) return fail("Failed to get current exe path: " + executable.error());
  // Checked before anything is registered, so a refusal leaves the service manager unchanged.
  if (auto usable = context.check_program(*executable); !usable) {
    return fail("Refusing to register a program other accounts than root can change: " + usable.error());
  }
  const platform::ServiceDefinition definition{service_name, std::string(platform::helper_service_display_name),
                                               *executable};
  // The new handle needs change_config for the description and start for the launch below.
  auto service = (*manager)->create_service(definition, access::change_config | access::start);
  if (!service) return manager_fail(context, "Failed to create service: ", service.error());
  // From here on a failure leaves the service registered, as nothing here deletes it. The next
  // "install" that finds it Stopped takes the start_existing path.
  if (auto described = (*service)->set_description(platform::helper_service_description); !described) {
    return manager_fail(context, "Failed to set service description: ", described.error());
  }
  if (auto started = (*service)->start(); !started) return manager_fail(context, "Failed to start service: ", started.error());
  print(context, "Service installed and started successfully");
  return {};
}

Outcome uninstall(const CommandLineContext& context) {
  auto manager = context.manager.connect(platform::manager_access::connect);
  if (!manager) return fail("Failed to connect to service manager: " + manager.error());
  auto service = (*manager)->open_service(service_name, access::remove | access::stop | access::query_status);
  if (!service) return fail("Failed to open service: " + service.error());
  const auto state = (*service)->query_state();
  if (!state) return fail("Failed to query service status: " + state.error());
  // Every state but Stopped gets the stop control, the pending ones included, and a refused stop
  // ends "uninstall" before the delete.
  if (*state != ServiceState::Stopped) {
    if (auto stopped = (*service)->send_stop(); !stopped) return fail("Failed to stop service: " + stopped.error());
    // The pause has a fixed length; the state is not read again before the delete.
    context.sleep(std::chrono::seconds(1));
  }
  if (auto removed = (*service)->remove(); !removed) return fail("Failed to delete service: " + removed.error());
  print(context, "Service uninstalled successfully");
  return {};
}

Outcome status(const CommandLineContext& context) {
  auto manager = context.manager.connect(platform::manager_access::connect);
  if (!manager) return fail("Failed to connect to service manager: " + manager.error());
  auto service = (*manager)->open_service(service_name, access::query_status);
  // Any failure to open is answered with "NotInstalled" and exit code 0; only a failed query of an
  // opened service is an error.
  if (!service) {
    print(context, "NotInstalled");
    return {};
  }
  const auto state = (*service)->query_state();
  if (!state) return fail("Failed to query service status: " + state.error());
  print(context, state_name(*state));
  return {};
}

Outcome run(const CommandLineContext& context) {
  log_service_line("Service starting, SERVICE_NAME=" + service_name);
  if (auto dispatched = context.manager.run_dispatcher(service_name, context.service_main); !dispatched) {
    const auto program = context.current_executable();
    // Without the program's full path the message falls back to its bare name, so a second failure
    // does not hide the first.
    const std::string text = platform::helper_service_dispatcher_failure(
        dispatched.error(), program ? *program : std::filesystem::path(platform::helper_service_program_name()));
    log_service_line(text);
    return fail(text);
  }
  return {};
}

}  // namespace

// Each description starts 14 characters after the program name: " install" is 8 plus 6 spaces, "
// uninstall" 10 plus 4, " status" 7 plus 7. A new command needs its padding worked out the same
// way.
std::string usage_text() {
  const std::string name(platform::helper_service_program_name());
  std::string text = std::string(platform::helper_service_display_name) + "\n\nUsage:\n";
  text += "  " + name + std::string(14, ' ') + std::string(platform::helper_service_run_description()) + "\n";
  text += "  " + name + " install" + std::string(6, ' ') + "Install service\n";
  text += "  " + name + " uninstall" + std::string(4, ' ') + "Uninstall service\n";
  text += "  " + name + " status" + std::string(7, ' ') + "Query service status\n";
  return text;
}

int run_command_line(std::span<const std::string> args, const CommandLineContext& context) {
  const std::string_view command = args.empty() ? std::string_view{} : std::string_view(args.front());
  // Starts out as success, so the branches that only print the usage end with exit code 0.
  Outcome outcome;
  if (command == "install") {
    outcome = install(context);
  } else if (command == "uninstall") {
    outcome = uninstall(context);
  } else if (command == "status") {
    outcome = status(context);
  } else if (command.empty() || command == "run") {
    outcome = run(context);
  } else if (command == "--help" || command == "-h") {
    context.out << usage_text() << std::flush;
  } else if (const int code = platform::helper_service_unknown_command_exit_code(); code != 0) {
    context.err << "Error: Unknown command: " << command << "\n\n" << usage_text() << std::flush;
    return code;
  } else {
    context.out << usage_text() << std::flush;
  }
  if (!outcome) {
    context.err << "Error: " << outcome.error() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace pelio::helper
