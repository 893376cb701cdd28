#pragma once
// The service's socket server: one thread that serves one client at a time, one request and
// one reply per connection. Only root and human accounts are answered; anyone else is
// disconnected without a word, and a client that writes nothing is dropped after the read
// timeout so it cannot hold up the others.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/accounts.h"
#include "platform/ipc_listener.h"

namespace pelio::helper {

class CoreControl;

struct IpcServerOptions {
  std::filesystem::path socket_path;
  std::chrono::milliseconds read_timeout{5000};
  platform::HumanUidRange human_uids;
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

// Body of the server thread; returns once `running` is found cleared.
void ipc_server_loop(IpcServer& server);

}  // namespace pelio::helper
