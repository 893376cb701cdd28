#pragma once
// The scripts the desktop window injects into its pages.
//
// The command channel is a script message handler that exists only in a script world of our
// own, injected into the top frame of our own pages: frames inside a page (the support chat)
// and scripts of other origins never see it. The page's own world reaches it through DOM events
// that carry JSON texts:
//   page -> "__pelio_call"  {"id", "cmd", "args"}   -> bridge world -> native handler
//   native -> bridge world __pelioAnswer(text) -> "__pelio_reply" {"id", "ok"} | {"id", "error"}
//   native -> bridge world __pelioDeliver(text) -> "__pelio_event" {"event", "payload"}
// The message's own reply is given at once, inside the handler, and carries nothing: an answer
// given later through the message reply would have to be made in the engine's shared script
// context of that message, which the engine lets go after some idle seconds (a connect waits
// fifteen for the readiness probe), and a value made in it then, with the context released at
// last by the answer, crashed the engine's string hashing in this process. Answers go in as
// scripts, as events do, which never make a script value in this process.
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
// The call that hands one answer ({"id", "ok"} or {"id", "error"}) to the page.
std::string deliver_answer_call(std::string_view reply_json);
// The call that hands one event (its {"event", "payload"} text) to the page.
std::string deliver_event_call(std::string_view event, std::string_view payload_json);

}  // namespace pelio::desktop
