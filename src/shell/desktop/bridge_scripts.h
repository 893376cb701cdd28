#pragma once
// The scripts the desktop window injects into its pages.
//
// The command channel is a script message handler that exists only in a script world of our
// own, injected into the top frame of our own pages: frames inside a page (the support chat)
// and scripts of other origins never see it. The page's own world reaches it through DOM events
// that carry JSON texts:
//   page -> "__pelio_call"  {"id", "cmd", "args"}   -> bridge world -> native handler
//   bridge world -> "__pelio_reply" {"id", "ok"} | {"id", "error"}
//   native -> bridge world __pelioDeliver(text) -> "__pelio_event" {"event", "payload"}
// The page world gets window.__PELIO_IPC__ {invoke, listen} and the drag-region behaviour.

#include <string>
#include <string_view>

namespace pelio::desktop {

inline constexpr const char* bridge_world = "pelio-bridge";
inline constexpr const char* bridge_handler = "pelio";

// The script of the page's own world; it acts only when the page's origin is `own_origin`.
std::string page_world_script(std::string_view own_origin);
// The script of the bridge world; it acts only when the page's origin is `own_origin`.
std::string bridge_world_script(std::string_view own_origin);
// The call that hands one event (its {"event", "payload"} text) to the page.
std::string deliver_event_call(std::string_view event, std::string_view payload_json);

}  // namespace pelio::desktop
