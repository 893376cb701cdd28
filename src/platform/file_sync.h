#pragma once
// Durable file writes: what the operating system needs so that written bytes and a rename
// survive a crash. Used by utils/atomic_file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pelio::platform {

// Creates `path`, which must not exist yet, with exactly the permissions `mode` (where the system
// has such permissions), writes all of `data` and flushes it to the disk before returning. On
// failure the partly written file may remain; the caller removes it.
std::expected<void, std::error_code> write_new_file_synced(const std::filesystem::path& path, std::string_view data,
                                                           std::filesystem::perms mode);

// Flushes the folder's entries (a rename into it) to the disk; best effort, where the system
// supports it.
void sync_directory(const std::filesystem::path& dir);

}  // namespace pelio::platform
