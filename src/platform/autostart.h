#pragma once
// Starting the client when the user logs on: one per-user entry that the desktop reads at
// log-on (the Run value on Windows, an XDG autostart entry on Linux).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pelio::platform {

// Writes (or overwrites) the entry that starts `executable` with `args` at log-on. The error
// is the whole text the user is shown (each system names its own store in it).
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& args);

// Removes the entry; an entry that is not there is fine. One that stays (a folder the user cannot
// change) fails with the whole text the user is shown.
std::expected<void, std::string> remove_autostart_entry();

// Whether the entry is there and the desktop would start it: its program is not compared, but an
// entry the desktop itself switched off (Linux: Hidden=true, or X-GNOME-Autostart-enabled=false)
// is off. The error is the whole text of why it cannot be told.
std::expected<bool, std::string> autostart_entry_enabled();

}  // namespace pelio::platform
