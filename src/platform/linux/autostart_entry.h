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

// Whether the desktop switched the entry `text` off: in its [Desktop Entry] group, Hidden is true
// or X-GNOME-Autostart-enabled is false (the last of a repeated key counts; "1" and "0" stand for
// true and false, as the desktop reads them).
bool autostart_entry_disabled(std::string_view text);

}  // namespace pelio::platform
