#pragma once
// The stand-in's own output, in the line format a real core writes: time, level, message.
// Every line is flushed at once so a parent that reads the pipes sees it without delay.

#include <string>
#include <string_view>

namespace pelio::core_double {

void out_line(std::string_view level, std::string_view message);  // standard output
void err_line(std::string_view message);                           // standard error, plain

// The current local time as RFC 3339 with nanoseconds, like "2025-03-01T14:05:09.123456789+08:00".
std::string rfc3339_now();

}  // namespace pelio::core_double
