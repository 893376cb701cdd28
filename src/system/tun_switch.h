#pragma once
// TUN mode through the helper service: the core moves between our own child process (Sidecar)
// and a child of the privileged helper service (Service), which alone can create the TUN device.
//
// Switching on saves tun.enable, regenerates runtime.yaml with its TUN section, makes sure the
// helper service is installed, started and answering (installing or reinstalling it behind the
// elevation prompt), and starts the core through it. Switching off stops the core in the service
// and starts it again as our child, or, when it already runs as our child, has it reload the
// regenerated runtime.yaml. Success is announced with "tun-status-changed".
//
// A switch-on that fails puts tun.enable (and runtime.yaml) back as they were, so the next
// sidecar start does not ask for a TUN device it cannot have. Switches run one at a time.

#include <chrono>
#include <functional>
#include <optional>

#include "service/core_service.h"
#include "service/helper_service.h"
#include "utils/app_error.h"

namespace pelio {

class CoreManager;

// Everything the switch talks to and every pause it makes. Production uses the defaults.
struct TunSwitchOptions {
  CoreManager* manager = nullptr;             // null: the process-wide core manager
  std::optional<HelperServiceTools> tools;    // none: the process-wide service tools
  ServiceModeOptions service;                 // the service's channel and the stop confirmation
  std::chrono::milliseconds install_settle{1'000};  // after a fresh installation
  std::chrono::milliseconds reinstall_pause{500};   // after the stop and after the uninstallation
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleeps the thread
};

// The options the command uses, and their replacement for tests.
TunSwitchOptions tun_switch_options();
void set_tun_switch_options(TunSwitchOptions options);

// Switches TUN mode to `enable` and answers it; the errors are E3003 with the texts the web UI
// shows (a refused prompt: "用户取消了权限提升请求"). Blocks for as long as the prompt is open.
Result<bool> toggle_tun_mode(bool enable, const TunSwitchOptions& options = tun_switch_options());

// The core the helper service ran was lost and left stopped: TUN is off. tun.enable is saved off
// and runtime.yaml regenerated without its TUN section (as a switch-off would), and
// "tun-status-changed" says so to the pages.
void tun_mode_lost_with_core();

}  // namespace pelio
