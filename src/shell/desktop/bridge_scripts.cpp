/*
 * Builds the script texts that link a page to the native side. In the page, invoke() files a
 * promise under a call number and sends the call as a DOM event; the bridge script passes it to
 * the native message handler. The two call builders at the end make the scripts that bring answers
 * and events back, and the page settles the promise by its number or runs the handlers registered
 * for the event.
 */
#include "shell/desktop/bridge_scripts.h"

#include <nlohmann/json.hpp>

namespace pelio::desktop {
namespace {

// Invalid UTF-8 is replaced instead of making dump() throw. The quotes are part of the result, so
// callers paste it in as it is.
std::string js_string(std::string_view text) {
  // A JSON string is a valid script string literal; non-ASCII is escaped so that no line
  // separator character can end the literal in an older engine.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The first call number is a random value below 2^30 times 2^20, plus 1: a draw of 3 gives
// 3145729. The largest start stays under 2^50, so numbers are exact in a double, and two different
// draws lie at least 2^20 apart, which leaves room for about a million calls before ranges meet.
std::string page_world_script(std::string_view own_origin) {
  // The second half of the guard makes a repeated injection do nothing, so the listeners are not
  // registered twice.
  return "(() => {\n  const own = " + js_string(own_origin) + ";\n" + R"JS(  if (location.origin !== own || window.__PELIO_IPC__) return;
  const pending = new Map();
  const handlers = new Map();
  // Call numbers differ from page to page: an answer meant for a page that was just replaced
  // never settles a call of its successor.
  let nextCall = Math.floor(Math.random() * 2 ** 30) * 2 ** 20 + 1;
  document.addEventListener('__pelio_reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'ok')) p.resolve(m.ok); else p.reject(m.error);
  });
  document.addEventListener('__pelio_event', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch { return; }
    for (const [id, l] of handlers) {
      if (l.event !== m.event) continue;
      try { l.handler({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('__pelio_call', { detail: JSON.stringify({ id, cmd, args }) }));
    });
  }
  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: 0 });
    handlers.set(id, { event, handler });
    return () => {
      handlers.delete(id);
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }
  Object.defineProperty(window, '__PELIO_IPC__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
  // Elements of the style class "drag-region" move the window, also those added later; a
  // double press toggles maximise. Controls inside a drag region keep their own behaviour.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('.drag-region, [data-pelio-drag-region]');
    if (!region) return;
    const control = e.target.closest('button, a, input, select, textarea, [role="button"], [contenteditable]');
    if (control && region.contains(control)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd, {}).catch(() => {});
  });
})();
)JS";
}

// When postMessage itself fails, the error goes back as a reply with the same id, so the page's
// promise is rejected instead of waiting forever.
std::string bridge_world_script(std::string_view own_origin) {
  return "(() => {\n  const own = " + js_string(own_origin) + ";\n" + R"JS(  if (location.origin !== own) return;
  const channel = window.webkit.messageHandlers.pelio;
  const answer = (text) => document.dispatchEvent(new CustomEvent('__pelio_reply', { detail: text }));
  document.addEventListener('__pelio_call', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch { return; }
    // The message's own reply only says it arrived; the answer comes through __pelioAnswer.
    channel.postMessage(e.detail).catch((err) => answer(JSON.stringify({ id, error: String(err) })));
  });
  window.__pelioAnswer = answer;
  window.__pelioDeliver = (text) => document.dispatchEvent(new CustomEvent('__pelio_event', { detail: text }));
})();
)JS";
}

// The reply goes in as a quoted string, not as an object, because the page's listener accepts only
// text and parses it itself. The `&&` test makes the call do nothing where the bridge script
// returned early and defined no function.
std::string deliver_answer_call(std::string_view reply_json) {
  return "window.__pelioAnswer && window.__pelioAnswer(" + js_string(reply_json) + ")";
}

std::string deliver_event_call(std::string_view event, std::string_view payload_json) {
  // The event name is quoted here but the payload is inserted as it stands, so it must already be
  // valid JSON: "tick" with 5 gives {"event":"tick","payload":5}. An empty payload would break the
  // text, and the page drops what it cannot parse. The whole message is then quoted once more for
  // the script.
  const std::string message = "{\"event\":" + js_string(event) + ",\"payload\":" + std::string(payload_json) + "}";
  return "window.__pelioDeliver && window.__pelioDeliver(" + js_string(message) + ")";
}

}  // namespace pelio::desktop
