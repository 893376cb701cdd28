#pragma once
// Site-data clearing of the in-app browser: the script that wipes what the page's scripts can
// reach, and the command flow that also has the window's data manager remove the rest
// (HttpOnly cookies among it).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "browser/browser.h"

namespace pelio {

// One immediately invoked strict-mode function that clears the kinds in order (All standing
// for cookies, local and session storage, caches and IndexedDB) and reports to the console.
std::string build_clear_session_script(std::span<const SessionDataType> types);

struct ClearSessionResult {
  bool success = true;
  std::vector<SessionDataType> cleaned_types;
  std::string timestamp;
  std::vector<std::string> errors;
};

BrowserJson clear_session_result_json(const ClearSessionResult& result);

// `data_types`: none stands for [All]; names that match no kind are skipped.
ClearSessionResult clear_browser_session(BrowserState& state, const std::optional<std::vector<std::string>>& data_types);

}  // namespace pelio
