#pragma once
// The service's life cycle under the service manager: register for controls, report start
// pending, running, stop pending and stopped, serve the socket until a stop control, then end
// the socket server before the core, so that no START served during the stop can leave a core
// running after the service has stopped.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ipc/ipc_server.h"
#include "platform/service_manager.h"
#include "utils/app_error.h"

namespace pelio::helper {

class CoreControl;

// A channel of stop requests between the control handler and the waiting service: messages
// carry nothing, the receiver waits for the first.
class StopChannel {
 public:
  // Returns false (and drops the message) when no receiver is left.
  bool send();
  void wait();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t messages_ = 0;
  bool receiver_open_ = true;
};

// Everything the service runs with.
struct ServiceContext {
  platform::ServiceManager& manager;
  CoreControl& core;
  IpcServerOptions ipc;
};

// The control handler: STOP and SHUTDOWN send a stop request, INTERROGATE does nothing, any
// other control is not implemented.
std::uint32_t service_control_handler(std::uint32_t control, StopChannel& shutdown_tx);

TextResult<void> run_service_inner(const ServiceContext& context);

// The service's entry, called by the dispatcher.
void service_main(const ServiceContext& context);

}  // namespace pelio::helper
