#pragma once
// The service's socket server: one thread accepts, a bounded pool of workers serves the
// connections side by side, one request and one reply each. Only root and human accounts are
// answered; anyone else is disconnected without a word. No account can lock the others out:
// each may hold only a few connections open at once (more are closed at once), and a client
// that does not deliver its request in time is dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <string>

#include "platform/accounts.h"
#include "platform/ipc_listener.h"

namespace pelio::helper {

class CoreControl;

struct IpcServerOptions {
  std::filesystem::path socket_path;
  // The time a client has to deliver its whole request (and to take its reply).
  std::chrono::milliseconds read_timeout{2000};
  platform::HumanUidRange human_uids;
  // Connections served at the same time.
  std::size_t workers = 16;
  // Connections one account may hold open (waiting or served) at once.
  std::size_t connections_per_account = 4;
  // Connections open at once over all accounts; more are closed at once.
  std::size_t max_open_connections = 64;
};

// The service's own options: the fixed socket path and the accounts of /etc/login.defs.
IpcServerOptions default_ipc_server_options();

class IpcServer {
 public:
  IpcServer(IpcServerOptions options, CoreControl& core);

  // Clears `running` and interrupts whatever the server thread waits for (a client, a
  // request, the taking of a reply). Safe from any thread.
  void stop();
  bool running() const { return running_.load(); }

  const IpcServerOptions& options() const { return options_; }
  CoreControl& core() const { return core_; }
  const std::shared_ptr<platform::IpcStopSignal>& stop_signal() const { return stop_signal_; }

 private:
  IpcServerOptions options_;
  CoreControl& core_;
  std::atomic<bool> running_{true};
  std::shared_ptr<platform::IpcStopSignal> stop_signal_;
};

// Opens the server's socket, listening. The service opens it before it reports itself running:
// a client that trusts the report finds the socket there, and its connection waits in the
// socket's queue until the server thread takes it.
// Fails with the failed call and its error number, as the log has them.
std::expected<std::unique_ptr<platform::IpcListener>, std::string> open_server_socket(const IpcServer& server);

// Body of the server thread; returns once `running` is found cleared. It serves on `listener`
// when given one, else opens the socket itself (and again after a failure to).
void ipc_server_loop(IpcServer& server, std::unique_ptr<platform::IpcListener> listener = nullptr);

}  // namespace pelio::helper
