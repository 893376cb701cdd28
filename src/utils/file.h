#pragma once
// The application's folders. Every file the client writes lives under the data folder: the
// user's application-data folder joined with the application identifier. Nothing here creates a
// folder; whoever writes a file creates what it needs. The functions work only once the global
// application handle is stored (the setup sequence does that); before, they fail.
//
// Every folder answered here lies in the data folder, and each answer checks it first: what
// stands there must be a real folder of this account (or nothing yet). A link (even to a folder
// of the account's own) or another account's folder is refused with the words of
// create_private_folder ("Refused folder PATH: ..."), recorded for the page, and nothing is read
// from it or written into it: every reader and writer of the client's files takes its folder
// from here, so the client runs on its defaults and keeps nothing while the refusal lasts.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/app_error.h"

namespace pelio {

// The data folder; E3003 "Cannot determine data directory", or E3003 with the refusal.
Result<std::filesystem::path> get_app_data_dir();
// The data folder's path as it is formed, without looking at what stands there: only for a walk
// that checks every folder from it down itself (create_private_folder), and for naming it.
// Nothing before the handle is stored.
std::optional<std::filesystem::path> unchecked_app_data_dir();
// For a file with a fallback place used where no data folder can be formed at all: fails with the
// data folder's refusal when one is formed and refused (no other place stands in for it), and
// succeeds otherwise.
Result<void> data_folder_not_refused();
// Where settings.yaml lives: the framework's application configuration folder, which is the data
// folder itself; E3003 "Cannot determine config directory", or E3003 with the refusal.
Result<std::filesystem::path> get_config_dir();
// The data folder joined with "logs": the daily log files.
Result<std::filesystem::path> get_log_dir();
// The data folder joined with "mihomo": the proxy core's configuration and geodata files.
Result<std::filesystem::path> get_core_config_dir();

// A path as text for the web UI; bytes that are not UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// Shows `folder` in the desktop's file manager without waiting; the folder is neither checked
// nor created. Error text: "Failed to open directory: " and the system's description.
TextResult<void> open_directory(const std::filesystem::path& folder);

}  // namespace pelio
