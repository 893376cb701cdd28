#pragma once
// Where the user's application data lives, where the program itself lies, and how a folder is
// shown to the user in the desktop's file manager.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pelio::platform {

// The per-user folder under which applications keep their data: the roaming application-data
// folder on Windows; ${XDG_DATA_HOME} (when it is an absolute path) or ~/.local/share on Linux.
// nullopt when the system cannot say.
std::optional<std::filesystem::path> user_data_folder();

// The per-user folder for data that stays on this machine: the local application-data folder on
// Windows. Linux makes no such distinction, so it is the same folder as user_data_folder().
std::optional<std::filesystem::path> user_local_data_folder();

// The folder that holds the running program's executable.
std::optional<std::filesystem::path> executable_folder();

// Starts the desktop's file manager on `folder` (explorer on Windows, xdg-open on Linux) with the
// path as its only argument, never through a shell, without waiting for it. The error is the
// system's description of why the program could not be started.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder);

}  // namespace pelio::platform
