#pragma once
// The access decision a front door asks before a call reaches the dispatcher: which window and
// origin may call which command.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.h"

namespace pelio {

struct AccessList;

// Returns the refusal text, or nothing when the call may go on.
using AccessCheck = std::function<std::optional<std::string>(std::string_view command, const Caller& caller)>;

// Tells whether an origin is the application's own: the front door that serves the pages knows
// which origin they come from.
using OwnOriginTest = std::function<bool(std::string_view origin)>;

// Decides every call by the access list: only the top-level page of the window "main" on an own
// origin gets through, to the application's commands and to the plugin commands granted to it.
AccessCheck access_list_check(const AccessList& list, OwnOriginTest is_own_origin);

}  // namespace pelio
