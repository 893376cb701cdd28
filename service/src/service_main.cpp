/*
 * Runs the helper service from start to stop on the thread that calls service_main. Controls from
 * the service manager reach service_control_handler, which puts a message in a StopChannel;
 * run_service_inner reports the start, opens the socket, hands it to a server thread and then
 * sleeps on that channel. One message sets off the teardown: the server is stopped, its thread
 * joined, the core stopped and Stopped reported.
 */
#include "service_main.h"

#include <string>
#include <thread>

#include "core_process.h"
#include "platform/service_ipc.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

constexpr std::uint32_t pending_wait_hint_ms = 10000;

// Running is the one state that accepts controls. The two pending states accept none and carry the
// wait hint of 10000 ms, that is 10 s.
ServiceStatus status_of(ServiceState state) {
  switch (state) {
    case ServiceState::StartPending:
    case ServiceState::StopPending:
      return {state, 0, pending_wait_hint_ms, 0};
    case ServiceState::Running:
      return {state, platform::accepts::stop | platform::accepts::shutdown, 0, 0};
    default:
      return {state, 0, 0, 0};
  }
}

// A report of the start: one that fails ends the start with the service's error text.
TextResult<void> report_start_step(platform::ServiceManager& manager, ServiceState state, const std::string& name) {
  if (auto reported = manager.report_status(status_of(state)); !reported) {
    log_service_line("Failed to set " + name + " status: " + reported.error());
    return std::unexpected("Failed to set service status: " + reported.error());
  }
  log_service_line("Status set to " + name);
  return {};
}

}  // namespace

// Messages are counted, not just signalled, so a stop sent before wait() begins is not lost:
// messages_ is then 1 and wait() returns at once.
bool StopChannel::send() {
  std::lock_guard lock(mutex_);
  if (!receiver_open_) return false;
  ++messages_;
  changed_.notify_all();
  return true;
}

void StopChannel::wait() {
  std::unique_lock lock(mutex_);
  // The condition is checked again after each wake-up, since a condition variable may wake without
  // a notify.
  changed_.wait(lock, [&] { return messages_ > 0; });
  --messages_;
}

void StopChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
}

std::uint32_t service_control_handler(std::uint32_t control, StopChannel& shutdown_tx) {
  switch (control) {
    case platform::service_control::stop:
    case platform::service_control::shutdown:
      log_service_line("Received stop/shutdown signal");
      // A false from send() changes nothing here: a stop that comes while the service is already
      // leaving is still answered as done.
      shutdown_tx.send();
      return platform::control_done;
    case platform::service_control::interrogate:
      return platform::control_done;
    default:
      return platform::control_not_implemented;
  }
}

TextResult<void> run_service_inner(const ServiceContext& context) {
  log_service_line("run_service_inner starting");
  // The handler may outlive this call (the manager keeps it), so it shares the channel.
  auto shutdown_tx = std::make_shared<StopChannel>();
  // Closes the channel on each way out, the early error returns included, so a handler called
  // later has its message dropped.
  struct ReceiverGuard {
    std::shared_ptr<StopChannel> channel;
    ~ReceiverGuard() { channel->close_receiver(); }
  } receiver{shutdown_tx};

  log_service_line("Registering service control handler for: " + std::string(platform::helper_service_name));
  // From here on a stop may arrive during the start; it stays counted in the channel until the
  // wait below takes it.
  auto registered = context.manager.register_control_handler(
      platform::helper_service_name,
      [shutdown_tx](std::uint32_t control) { return service_control_handler(control, *shutdown_tx); });
  if (!registered) {
    const std::string text = "Failed to register service control handler: " + registered.error();
    log_service_line(text);
    return std::unexpected(text);
  }
  log_service_line("Service control handler registered");

  if (auto reported = report_start_step(context.manager, ServiceState::StartPending, "StartPending"); !reported) {
    return reported;
  }

  log_service_line("Creating IPC server...");
  auto server = std::make_shared<IpcServer>(context.ipc, context.core);
  log_service_line("IPC server created");

  // Running is reported only once the socket listens: whoever waits for the report (systemd's
  // ordering of the units after this one, the client's install and start) may connect at once.
  auto listener = open_server_socket(*server);
  if (!listener) {
    const std::string text = "Failed to open the socket: " + listener.error();
    log_service_line(text);
    return std::unexpected(text);
  }
  log_service_line("Socket listening");

  // A failed report returns before the thread exists, so there is nothing to join on this path.
  if (auto reported = report_start_step(context.manager, ServiceState::Running, "Running"); !reported) return reported;

  log_service_line("Spawning IPC server thread...");
  // The lambda owns the socket and shares the server; it is mutable because the socket is moved
  // out of it.
  std::thread server_thread(
      [server, socket = std::move(*listener)]() mutable { ipc_server_loop(*server, std::move(socket)); });
  log_service_line("IPC server thread spawned");

  shutdown_tx->wait();

  (void)context.manager.report_status(status_of(ServiceState::StopPending));
  server->stop();
  // Destroying a thread that is still joinable would terminate the process, and the core must not
  // be stopped while requests are still being served.
  server_thread.join();
  context.core.stop_core_process();
  (void)context.manager.report_status(status_of(ServiceState::Stopped));
  return {};
}

// Returns nothing to the dispatcher: an error ends up in the service log.
void service_main(const ServiceContext& context) {
  log_service_line("service_main called");
  if (auto result = run_service_inner(context); !result) log_service_line("Service error: " + result.error());
  log_service_line("service_main exiting");
}

}  // namespace pelio::helper
