#pragma once
// The access decision a front door asks before a call reaches the dispatcher: which window and
// origin may call which command.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.h"

namespace pelio {

// Returns the refusal text, or nothing when the call may go on.
using AccessCheck = std::function<std::optional<std::string>(std::string_view command, const Caller& caller)>;

// Admits every call (used until the access list is installed).
AccessCheck allow_all_access();

}  // namespace pelio
