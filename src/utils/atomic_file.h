#pragma once
// Replacing a file so that a reader (or a crash) sees either the old content or the new, never a
// part: the data goes to a temporary file in the same folder, is flushed to the disk, and then
// takes the target's name in one rename.

#include <filesystem>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// Writes `data` to `path` atomically. The new file gets exactly `mode` (the process umask does
// not apply). The folder must exist. On failure the old file, if any, is unchanged and the
// temporary file is removed; the error is the I/O error's text (for example "Permission denied
// (os error 13)"), for the caller to put behind its own prefix.
TextResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

}  // namespace pelio
