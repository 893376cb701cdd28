/*
 * Clears site data of the in-app browser in two passes over its window, a script for what page
 * code can reach and the window host for the rest. clear_browser_session turns the requested names
 * into kinds, records the clearing in the session store, and touches the window only when the
 * status is Open. The host's pass runs only after the script was evaluated without an error.
 * Failures are collected in the result rather than returned early, and success means that none
 * were collected.
 */
#include "browser/session.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "browser/window.h"
#include "browser/window_host.h"
#include "utils/log.h"

namespace pelio {
namespace {

// Each cookie is cut down to its name and written back already expired: " a=1" becomes
// "a=;expires=" with the current time and ";path=/".
constexpr std::string_view cookies_snippet = R"JS(// Clear cookies
document.cookie.split(";").forEach(function (c) {
  document.cookie = c.replace(/^ +/, "").replace(/=.*/, "=;expires=" + new Date().toUTCString() + ";path=/");
});)JS";

// The test matters because browsers offer caches only in secure contexts. Using the bare name
// without it would throw, and the surrounding catch would skip the kinds that follow.
constexpr std::string_view caches_snippet = R"JS(// Clear caches
if ("caches" in window) {
  caches.keys().then(function (names) {
    names.forEach(function (name) { caches.delete(name); });
  });
})JS";

constexpr std::string_view indexed_db_snippet = R"JS(// Clear IndexedDB
if (window.indexedDB && indexedDB.databases) {
  indexedDB.databases().then(function (databases) {
    databases.forEach(function (db) { indexedDB.deleteDatabase(db.name); });
  });
})JS";

std::string_view snippet_for(SessionDataType type) {
  switch (type) {
    case SessionDataType::Cookies: return cookies_snippet;
    case SessionDataType::LocalStorage: return "localStorage.clear();";
    case SessionDataType::SessionStorage: return "sessionStorage.clear();";
    case SessionDataType::Cache: return caches_snippet;
    case SessionDataType::IndexedDB: return indexed_db_snippet;
    case SessionDataType::History: return "// History cannot be cleared via JavaScript";
    // Has no snippet of its own; build_clear_session_script replaces All by the single kinds
    // before it asks for snippets.
    case SessionDataType::All: break;
  }
  return {};
}

}  // namespace

std::string build_clear_session_script(std::span<const SessionDataType> types) {
  static constexpr SessionDataType everything[] = {SessionDataType::Cookies, SessionDataType::LocalStorage,
                                                   SessionDataType::SessionStorage, SessionDataType::Cache,
                                                   SessionDataType::IndexedDB};
  // All anywhere in the list replaces the whole list, so [Cookies, All] clears cookies once, not
  // twice. The array is static, which keeps the span valid.
  if (std::find(types.begin(), types.end(), SessionDataType::All) != types.end()) types = everything;
  std::string body;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) body += "\n";
    body += snippet_for(types[i]);
  }
  // The line break after a non-empty body is needed: the History snippet is a // comment and would
  // otherwise swallow the console.log call. An empty list yields a script that only logs.
  return "(function () {\n'use strict';\ntry {\n" + body + (body.empty() ? "" : "\n") +
         "console.log(\"[Pelio] Session data cleared\");\n} catch (e) {\n"
         "console.error(\"[Pelio] Failed to clear session data:\", e);\n}\n})();";
}

BrowserJson clear_session_result_json(const ClearSessionResult& result) {
  BrowserJson out = BrowserJson::object();
  out["success"] = result.success;
  BrowserJson types = BrowserJson::array();
  for (const auto type : result.cleaned_types) types.push_back(std::string(session_data_type_name(type)));
  out["cleaned_types"] = std::move(types);
  out["timestamp"] = result.timestamp;
  out["errors"] = result.errors;
  return out;
}

ClearSessionResult clear_browser_session(BrowserState& state, const std::optional<std::vector<std::string>>& data_types) {
  log_info(browser_commands_log_target, "Clearing browser session data");
  std::vector<SessionDataType> types;
  // No list at all means All, whereas a list whose names are all unknown gives an empty one and
  // clears no kind. For example, ["cookies", "foo"] becomes [Cookies].
  if (!data_types) {
    types.push_back(SessionDataType::All);
  } else {
    for (const auto& name : *data_types) {
      if (auto type = parse_session_data_type(name)) types.push_back(*type);
    }
  }

  ClearSessionResult result;
  clear_session_data(state.sessions(), types);
  // These are the kinds requested and recognised; they are listed even when a later step adds an
  // error.
  result.cleaned_types = types;

  if (state.is_window_open()) {
    if (auto ran = eval_in_browser_window(state, build_clear_session_script(types)); !ran) {
      result.errors.push_back("Script execution error: " + ran.error().message_text());
    } else if (auto window = find_browser_window(state)) {
      // The script reaches only what the page's scripts can see; the data manager removes the
      // rest, HttpOnly cookies above all.
      if (auto cleared = window->host->clear_site_data(window->label, types); !cleared) {
        result.errors.push_back("Site data clearing error: " + cleared.error());
      }
    }
  }

  result.timestamp = browser_time_text(std::chrono::system_clock::now());
  // Must come after the window steps, since it is derived from the errors they add.
  result.success = result.errors.empty();
  return result;
}

}  // namespace pelio
