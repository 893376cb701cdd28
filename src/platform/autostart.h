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

// Removes the entry; an entry that is not there is fine, so nothing is reported.
void remove_autostart_entry();

// Whether the entry exists (its content is not compared); the error is the whole text of why it
// cannot be told.
std::expected<bool, std::string> autostart_entry_exists();

}  // namespace pelio::platform
