#pragma once
// File checks of the helper service, which runs with full rights on paths that its clients name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pelio::platform {

struct FileFacts {
  std::uint32_t owner = 0;
  bool regular = false;
};

// Opens `path` without following a link at its last component and reports the owner of what
// is there and whether it is a regular file (a link there is not).
std::expected<FileFacts, std::error_code> inspect_without_following(const std::filesystem::path& path);

// True when `path` (links followed) is owned by root and neither its group nor others may write
// to it.
bool writable_only_by_root(const std::filesystem::path& path);

// True when `a` and `b` are the same name of a file as the system compares names: byte for byte
// on Linux, ignoring letter case on Windows. Nothing is resolved or opened.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The full path of the running program.
std::expected<std::filesystem::path, std::error_code> current_executable_path();

// Appends `bytes` to the file at `path` with one write, creating the file (mode 0644) and its
// folder (mode 0755) when missing; a link at the file's place is not followed. Returns false
// when the file could not be opened or written.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelio::platform
