#include "ipc/ipc_server.h"

#include <thread>

#include "ipc/protocol.h"
#include "platform/service_ipc.h"
#include "service_log.h"

namespace pelio::helper {
namespace {

std::string failure_line(const platform::IpcFailure& failure) {
  return failure.operation + " failed, error: " + std::to_string(failure.code);
}

// One connection: check the peer, read one request, write one reply.
void serve_client(IpcServer& server, platform::IpcConnection& connection) {
  const auto& peer = connection.peer();
  if (!platform::is_root_or_human(peer.uid, server.options().human_uids)) {
    log_ipc_line("Client refused, uid=" + std::to_string(peer.uid) + ", pid=" + std::to_string(peer.pid));
    return;
  }
  const auto bytes = connection.read_once(platform::helper_ipc_message_limit, server.options().read_timeout);
  if (!bytes || bytes->empty()) {
    const std::string operation = bytes ? "read" : bytes.error().operation;
    log_ipc_line(operation + " failed or empty, success=" + std::to_string(bytes ? 1 : 0) +
                 ", bytes_read=0, error=" + std::to_string(bytes ? 0 : bytes.error().code));
    return;
  }
  const std::string request = request_text(*bytes);
  log_ipc_line("Received request: " + request);
  const std::string reply = handle_request(request, server.core(), peer.uid);
  log_ipc_line("Sending response: " + reply);
  if (auto written = connection.write_all(reply, server.options().read_timeout); !written) {
    log_ipc_line(failure_line(written.error()));
  }
  connection.flush();
}

}  // namespace

IpcServerOptions default_ipc_server_options() {
  return IpcServerOptions{platform::helper_service_socket_path(), std::chrono::seconds(5),
                          platform::system_human_uid_range()};
}

IpcServer::IpcServer(IpcServerOptions options, CoreControl& core)
    : options_(std::move(options)), core_(core), stop_signal_(std::make_shared<platform::IpcStopSignal>()) {}

void IpcServer::stop() {
  running_.store(false);
  stop_signal_->raise();
}

void ipc_server_loop(IpcServer& server) {
  log_service_line("IPC server thread started");
  log_ipc_line("IPC server starting, pipe name: " + server.options().socket_path.string());

  std::unique_ptr<platform::IpcListener> listener;
  std::uint64_t cycle = 0;
  while (server.running()) {
    ++cycle;
    if (cycle == 1 || cycle % 100 == 0) log_ipc_line("IPC loop iteration " + std::to_string(cycle));

    // The socket lives across cycles; it is made again only after a failure to make it.
    if (!listener) {
      auto opened = platform::open_ipc_listener(server.options().socket_path, server.stop_signal());
      if (!opened) {
        log_ipc_line(failure_line(opened.error()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      listener = std::move(*opened);
      log_ipc_line("Socket access: " + listener->access_text());
    }
    if (cycle == 1) log_ipc_line("Pipe created successfully, waiting for client...");

    auto connection = listener->accept();
    if (!connection) {
      log_ipc_line(failure_line(connection.error()));
      continue;
    }
    log_ipc_line("Client connected");
    serve_client(server, **connection);
    connection->reset();
    log_ipc_line("Client disconnected");
  }

  listener.reset();
  log_ipc_line("IPC server stopped");
  log_service_line("IPC server thread exiting");
}

}  // namespace pelio::helper
