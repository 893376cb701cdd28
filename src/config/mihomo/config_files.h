#pragma once
// File handling shared by the proxy core's configuration files: bounded reads, atomic writes with
// the right mode, and the bounds every configuration parse runs under.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/app_error.h"
#include "utils/private_file.h"
#include "utils/yaml.h"

namespace pelio {

// Configuration files come from outside (a subscription) or can be edited by hand: none is read
// or parsed beyond this size, no parse builds more than four million nodes (a plain subscription
// of 100,000 proxies has about 2.5 million), and aliases add at most a million copies, counted at
// every use, so a small hostile file cannot fill the memory.
inline constexpr std::size_t max_config_file_bytes = std::size_t{32} << 20;
inline constexpr std::size_t max_config_nodes = 4'000'000;
inline constexpr std::size_t max_config_alias_nodes = 1'000'000;
yaml::ParseOptions config_parse_options();

// Every one of these files lies in the data folder, which another account may have written
// before the client narrowed it: each is read only as the account's own regular file, opened
// without following a link and without waiting (read_own_file, utils/private_file.h), on the
// blocking pool. Anything else is refused unread with one WARN and counts as no file; the
// client's next write of the file replaces it.
OwnFileRead read_config_file(const std::filesystem::path& path, const OwnFileReading& how = {.max_bytes = max_config_file_bytes});

// read_config_file, and a file that is not UTF-8 is Unreadable: "stream did not contain valid
// UTF-8".
OwnFileRead read_utf8_config_file(const std::filesystem::path& path,
                                  const OwnFileReading& how = {.max_bytes = max_config_file_bytes});

// The whole file as read_config_file reads it, or why not: the system's error text, the refusal
// ("Refused file PATH: ..."), or "file larger than N bytes" past `max_bytes` (nothing beyond it
// is read).
TextResult<std::string> read_text_file(const std::filesystem::path& path,
                                       std::size_t max_bytes = max_config_file_bytes);

// read_text_file, and "stream did not contain valid UTF-8" for text that is not UTF-8.
TextResult<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces the file atomically with exactly `mode` (on the blocking pool); the error is the
// system's text.
TextResult<void> write_text_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode);

// True when the file system reports metadata for the path (a file or a folder); false on any error.
// For the program's own files (the core's executable); a file of the data folder counts only as
// own_file_exists finds it.
bool path_exists(const std::filesystem::path& path);

}  // namespace pelio
