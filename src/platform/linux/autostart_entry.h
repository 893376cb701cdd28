#pragma once
// The text of an XDG autostart desktop entry, with the Exec line escaped by the Desktop Entry
// rules: every argument double-quoted with " ` $ \ escaped, "%" doubled (field codes), and the
// whole value then escaped as a desktop-entry string (\ → \\, control characters as \n \t \r).

#include <string>
#include <string_view>
#include <vector>

namespace pelio::platform {

std::string desktop_exec_line(std::string_view program, const std::vector<std::string>& args);
std::string autostart_desktop_entry(std::string_view program, const std::vector<std::string>& args);

}  // namespace pelio::platform
