#include "system/core_given_up.h"

#include "events/status_emitter.h"
#include "state/app_state.h"
#include "system/proxy_control.h"
#include "system/tun_manager.h"
#include "system/tun_switch.h"
#include "utils/log.h"

namespace pelio {

void follow_core_given_up(AppState& state) {
  set_core_given_up_handler([&state](const CoreGivenUp& given_up) {
    // As at a sign-out: the client's own proxy goes, one of the user's own stays.
    if (auto disabled = release_system_proxy(); !disabled) {
      log_warn("pelio_lib::core::commands", "Failed to switch the system proxy off: " + disabled.error().message_text());
    }
    if (given_up.service_mode) {
      TunManager::instance().set_enabled(false);
      tun_mode_lost_with_core();
    }
    state.set_connected(false);
  });
}

}  // namespace pelio
