// The in-app browser's commands: its window, navigation and scripting, configuration,
// sessions and site-data clearing, proxy checks, error records and external links.

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "browser/session.h"
#include "browser/window.h"
#include "commands/command_support.h"
#include "core/manager.h"
#include "lib/command.h"
#include "state/app_state.h"
#include "system/proxy_control.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view target = browser_commands_log_target;

// Dereferences the pointer without a test, so the application state must already hold a browser
// when a command of this table runs.
BrowserState& browser(const CommandCall& call) { return *call.state.browser; }

// One text for the three places that stop on a missing core: opening and the readiness check put
// it in a rejection, the proxy check in an ordinary answer.
constexpr std::string_view no_core_reason = "The proxy core is not running";

// The browser's traffic goes through the core's own mixed port, whichever one the core took (a
// port held by another program moves it on), read from the running core each time the port
// matters. Without a core of ours, a port that was given (by an earlier core, or the page) is
// kept; the default alone is not used, as it may well be another program's: false then.
bool follow_core_port(const CommandCall& call) {
  if (core_manager().mode() == CoreMode::NotRunning) return browser(call).proxy_port_given();
  const std::uint16_t port = resolve_proxy_port();
  // Set and logged only on a difference, because this runs on every config read, open and check.
  // With 7890 stored and the core on 7891 the port is changed and one line is logged; when both
  // are 7891 nothing happens.
  if (browser(call).config().proxy_port != port) {
    log_info(target, "Browser proxy port follows the core: " + std::to_string(port));
    browser(call).set_proxy_port(port);
  }
  return true;
}

// A failed operation reaches the page as a new runtime error carrying the operation's text.
template <typename T>
CommandResult answer(const Result<T>& result, auto&& to_json) {
  // The converter runs only past this test, so the lambdas given to it can take a plain value and
  // need no error case of their own.
  if (!result) return reject(wrap_runtime_error(result.error()));
  return to_json(*result);
}

// The form for operations that yield no value: success is JSON null, failure is wrapped just as in
// answer().
CommandResult answer_null(const Result<void>& result) {
  if (!result) return reject(wrap_runtime_error(result.error()));
  return Json(nullptr);
}

// ---- Window ----

CommandResult open_browser_command(const CommandCall& call) {
  // The port has to be settled before the window opens, since open_browser is handed only the
  // state and the URL. This rejection is a browser error record, while a failure of open_browser
  // itself arrives as a wrapped runtime error, so the page can meet two shapes.
  if (!follow_core_port(call)) return reject_value(browser_error_json(proxy_unavailable_error(std::string(no_core_reason))));
  return answer(open_browser(browser(call), optional_arg<std::string>(call, "url")),
                [](const std::string& label) { return Json(label); });
}

CommandResult close_browser_command(const CommandCall& call) {
  // An absent or null clearSession counts as true; the session is kept only when the page passes
  // an explicit false.
  close_browser(browser(call), optional_arg<bool>(call, "clearSession").value_or(true));
  return Json(nullptr);
}

CommandResult is_browser_open(const CommandCall& call) { return Json(browser(call).is_window_open()); }

CommandResult get_browser_status(const CommandCall& call) { return browser_status_json(browser(call).status()); }

// ---- Navigation and scripting ----

CommandResult browser_navigate_command(const CommandCall& call) {
  return answer_null(browser_navigate(browser(call), text_arg(call, "url")));
}

// Back, forward and refresh are all scripts evaluated in the browser window. Success is null
// whatever the script evaluates to, so the caller learns only that the evaluation call reported no
// error.
CommandResult run_script(const CommandCall& call, std::string_view line, std::string_view script) {
  log_debug(target, line);
  return answer_null(eval_in_browser_window(browser(call), std::string(script)));
}

CommandResult browser_go_back(const CommandCall& call) { return run_script(call, "Browser go back", browser_back_script); }

CommandResult browser_go_forward(const CommandCall& call) {
  return run_script(call, "Browser go forward", browser_forward_script);
}

CommandResult browser_refresh(const CommandCall& call) { return run_script(call, "Browser refresh", browser_reload_script); }

CommandResult browser_get_url_command(const CommandCall& call) {
  return answer(browser_get_url(browser(call)), [](const std::string& url) { return Json(url); });
}

CommandResult browser_execute_script(const CommandCall& call) {
  // Calls the evaluator directly instead of through run_script, so the page's own script gets no
  // debug line here.
  return answer_null(eval_in_browser_window(browser(call), text_arg(call, "script")));
}

// ---- Configuration ----

CommandResult get_browser_config(const CommandCall& call) {
  (void)follow_core_port(call);
  // Read after the port has followed the core, so the page sees the port really in use. The false
  // result is dropped on purpose: without a core the stored configuration is still a valid answer.
  return browser_config_json(browser(call).config());
}

CommandResult update_browser_config(const CommandCall& call) {
  // The argument is declared as Any, so its shape is checked here and not by the dispatcher; a bad
  // one is rejected under the name "config" before the state changes.
  auto config = read_browser_config(call.args.at("config"));
  if (!config) return reject_args(call, "config", config.error());
  log_info(target, "Updating browser config");
  // Replaces the whole record, port included. While a core runs, that port lasts only until the
  // next follow_core_port, which puts the core's own back.
  browser(call).set_config(std::move(*config));
  return Json(nullptr);
}

CommandResult update_browser_proxy_port(const CommandCall& call) {
  // The range rests on the U16 entry in port_arg, because get<std::uint16_t> converts without a
  // check: 70000 would come out as 4464.
  const auto port = call.args.at("port").get<std::uint16_t>();
  log_info(target, "Updating browser proxy port to: " + std::to_string(port));
  browser(call).set_proxy_port(port);
  return Json(nullptr);
}

// ---- Sessions ----

CommandResult get_browser_session(const CommandCall& call) {
  // Having no current session is a normal state and answers null, not an error.
  const auto session = browser(call).sessions().current();
  return session ? browser_session_json(*session) : Json(nullptr);
}

CommandResult get_browser_session_history(const CommandCall& call) {
  // Made an array up front so that an empty history answers [] and not null.
  Json list = Json::array();
  for (const auto& session : browser(call).sessions().history()) list.push_back(browser_session_json(session));
  return list;
}

CommandResult clear_browser_session_history(const CommandCall& call) {
  browser(call).sessions().clear_history();
  log_info(target, "Browser session history cleared");
  return Json(nullptr);
}

CommandResult clear_browser_session_command(const CommandCall& call) {
  // Absent or null is handed on as "not given", which stays distinct from an empty list.
  const auto types = optional_arg<std::vector<std::string>>(call, "dataTypes");
  return clear_session_result_json(clear_browser_session(browser(call), types));
}

// ---- Proxy checks, error records, external links ----

CommandResult check_proxy(const CommandCall& call) {
  // Probes exactly the host and port it was given, without consulting the core. An unreachable
  // proxy is a normal answer here, not a rejection.
  return proxy_check_json(probe_proxy(text_arg(call, "host"), call.args.at("port").get<std::uint16_t>()));
}

CommandResult check_browser_proxy(const CommandCall& call) {
  // A missing core still makes a successful command, whose answer says unavailable and why;
  // check_browser_ready rejects in the same situation.
  if (!follow_core_port(call)) return proxy_check_json(ProxyCheckResult{false, std::nullopt, std::string(no_core_reason)});
  // This is a copy, so it has to be taken after follow_core_port to hold the updated port.
  const BrowserConfig config = browser(call).config();
  return proxy_check_json(probe_proxy(config.proxy_host, config.proxy_port));
}

CommandResult check_browser_ready(const CommandCall& call) {
  BrowserState& state = browser(call);
  // The window is tested first, so with both the window closed and the core stopped the page gets
  // the not-open error.
  if (!state.is_window_open()) return reject_value(browser_error_json(browser_not_open_error()));
  if (!follow_core_port(call)) return reject_value(browser_error_json(proxy_unavailable_error(std::string(no_core_reason))));
  const BrowserConfig config = state.config();
  // A running core is not enough: its port must also answer the probe, and the probe's own error
  // becomes the details of the rejection.
  const ProxyCheckResult probe = probe_proxy(config.proxy_host, config.proxy_port);
  if (!probe.available) return reject_value(browser_error_json(proxy_unavailable_error(probe.error)));
  // The only successful answer is true. Each negative outcome above is a rejection, so the page
  // never receives false.
  return Json(true);
}

// Hands out, as a successful answer, the same record that check_browser_ready rejects with when
// the window is closed.
CommandResult get_browser_not_open_error(const CommandCall&) { return browser_error_json(browser_not_open_error()); }

CommandResult get_proxy_unavailable_error(const CommandCall& call) {
  return browser_error_json(proxy_unavailable_error(optional_arg<std::string>(call, "details")));
}

CommandResult open_external_url_command(const CommandCall& call) {
  if (auto opened = open_external_url(browser(call), text_arg(call, "url")); !opened) return reject_text(opened.error());
  return Json(nullptr);
}

// The third field marks an argument as optional. It must agree with how the handler reads it:
// optional_arg accepts a missing key, while text_arg and args.at throw on one.
constexpr ArgSpec optional_url_arg[] = {{"url", ArgType::String, true}};
constexpr ArgSpec url_arg[] = {{"url", ArgType::String}};
constexpr ArgSpec clear_session_arg[] = {{"clearSession", ArgType::Bool, true}};
constexpr ArgSpec script_arg[] = {{"script", ArgType::String}};
constexpr ArgSpec config_arg[] = {{"config", ArgType::Any}};
constexpr ArgSpec port_arg[] = {{"port", ArgType::U16}};
constexpr ArgSpec data_types_arg[] = {{"dataTypes", ArgType::StringArray, true}};
constexpr ArgSpec host_port_args[] = {{"host", ArgType::String}, {"port", ArgType::U16}};
constexpr ArgSpec details_arg[] = {{"details", ArgType::String, true}};

// The text is the name a command is called by, and the last field lists its arguments. A handler
// that starts reading a new argument needs it in its spec too, as the handlers rely on types
// checked beforehand.
constexpr CommandEntry entries[] = {
    {"open_browser", open_browser_command, optional_url_arg},
    {"close_browser", close_browser_command, clear_session_arg},
    {"is_browser_open", is_browser_open},
    {"get_browser_status", get_browser_status},
    {"browser_navigate", browser_navigate_command, url_arg},
    {"browser_go_back", browser_go_back},
    {"browser_go_forward", browser_go_forward},
    {"browser_refresh", browser_refresh},
    {"browser_get_url", browser_get_url_command},
    {"browser_execute_script", browser_execute_script, script_arg},
    {"get_browser_config", get_browser_config},
    {"update_browser_config", update_browser_config, config_arg},
    {"update_browser_proxy_port", update_browser_proxy_port, port_arg},
    {"get_browser_session", get_browser_session},
    {"get_browser_session_history", get_browser_session_history},
    {"clear_browser_session_history", clear_browser_session_history},
    {"clear_browser_session", clear_browser_session_command, data_types_arg},
    {"check_proxy", check_proxy, host_port_args},
    {"check_browser_proxy", check_browser_proxy},
    {"check_browser_ready", check_browser_ready},
    {"get_browser_not_open_error", get_browser_not_open_error},
    {"get_proxy_unavailable_error", get_proxy_unavailable_error, details_arg},
    {"open_external_url", open_external_url_command, url_arg},
};

}  // namespace
}  // namespace pelio

// Stands outside the namespace, hence the qualified name. The entries array itself is in an
// unnamed namespace, which lets each command file have one of the same name.
PELIO_COMMAND_TABLE(browser){pelio::entries};
