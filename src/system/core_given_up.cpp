/*
 * Registers a handler that brings the system proxy, TUN and the connection flag in line once a
 * core is given up on. A proxy that cannot be released is logged and does not hold up the
 * remaining steps.
 */
#include "system/core_given_up.h"

#include "events/status_emitter.h"
#include "state/app_state.h"
#include "system/proxy_control.h"
#include "system/tun_manager.h"
#include "system/tun_switch.h"
#include "utils/log.h"

namespace pelio {

CoreGivenUpFollowing follow_core_given_up(const std::shared_ptr<AppState>& state) {
  set_core_given_up_handler([weak = std::weak_ptr<AppState>(state)](const CoreGivenUp& given_up) {
    const std::shared_ptr<AppState> alive = weak.lock();
    if (!alive) return;
    // As at a sign-out: the client's own proxy goes, one of the user's own stays.
    if (auto disabled = release_system_proxy(); !disabled) {
      log_warn("pelio_lib::core::commands", "Failed to switch the system proxy off: " + disabled.error().message_text());
    }
    // TUN is cleared only for a core the helper service ran; for the client's own child process it
    // stays untouched.
    if (given_up.service_mode) {
      TunManager::instance().set_enabled(false);
      tun_mode_lost_with_core();
    }
    alive->set_connected(false);
  });
  return CoreGivenUpFollowing([] { set_core_given_up_handler({}); });
}

}  // namespace pelio
