#pragma once
// How a path appears in a log line: between double quotes, with every backslash doubled (and a
// double quote escaped), so Windows paths read the same in every log.

#include <string>
#include <string_view>

namespace pelio::text {

std::string debug_quoted(std::string_view text);

}  // namespace pelio::text
