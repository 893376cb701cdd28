#pragma once
// The proxy core run by the helper service ("Service" mode, for TUN capture): the core manager's
// start and stop through the service's channel.
//
// The core then runs as root. Its controller listens on 127.0.0.1 only and requires the secret
// of the configuration it runs with; the manager's client and the live-event emitters use that
// secret, so no other local user can steer the root process through its controller.

#include <chrono>
#include <filesystem>
#include <memory>

#include "service/ipc_client.h"
#include "utils/app_error.h"

namespace pelio {

class CoreManager;
class CoreServiceControl;

struct ServiceModeOptions {
  ServiceIpcOptions ipc;                           // the channel (default: the service's socket)
  std::chrono::milliseconds stop_confirm{3'000};   // how long STATUS is asked after STOP
  std::chrono::milliseconds status_pause{100};     // between two STATUS requests
};

// Stops a core that runs in either mode, has the service start `core_path` with `config_path`,
// points the manager's client (and the emitters) at the configuration's controller with its
// secret and waits until the core answers. On success the mode is Service. Errors: E5003 with
// the configuration path when it is missing; E3003 "Mihomo binary not found: " + the quoted
// core path; E1001 with the service's error text when START fails; the readiness error (after
// a STOP) when the core never answers.
Result<void> start_via_service(CoreManager& manager, const std::filesystem::path& config_path,
                               const std::filesystem::path& core_path, const ServiceModeOptions& options = {});

// In Service mode: switches TUN off through the controller, sends STOP, then asks STATUS until
// the service says "Stopped" (or the confirmation time runs out, or the service stops
// answering); the mode becomes NotRunning. Any other mode: nothing happens. Fails with E3003
// "Failed to stop core via service: " + the error text when STOP fails (the mode stays Service).
Result<void> stop_via_service(CoreManager& manager, const ServiceModeOptions& options = {});

// A core the helper service still runs for this account when no run of the client talks to it
// (the run that started it ended without stopping it): TUN is switched off through its
// controller (port and secret of `config_path`, the file it was started with), then STOP and
// STATUS until "Stopped". True when it was stopped, false when the service runs no core for this
// account. Errors (E3003): the service does not answer, or refused STOP.
Result<bool> stop_left_service_core(const std::filesystem::path& config_path, const ServiceModeOptions& options = {});

// What the core manager sends in Service mode: STOP over the service's channel, and START with
// `config_path` and `core_path` again when the crash recovery restarts the core.
std::shared_ptr<CoreServiceControl> make_core_service_control(ServiceIpcOptions options,
                                                              const std::filesystem::path& config_path,
                                                              const std::filesystem::path& core_path);

}  // namespace pelio
