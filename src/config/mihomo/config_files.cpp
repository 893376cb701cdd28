/*
 * Reads and writes configuration files on the blocking pool and supplies the limits for parsing
 * them. The readers build on each other: read_config_file returns the outcome with its text,
 * read_utf8_config_file adds the encoding check, and the two TextResult readers reduce the outcome
 * to content or error text. No state is kept, so each call goes to the disk again.
 */
#include "config/mihomo/config_files.h"

#include "utils/atomic_file.h"
#include "utils/runtime.h"
#include "utils/utf8.h"

namespace pelio {

namespace fs = std::filesystem;

yaml::ParseOptions config_parse_options() {
  yaml::ParseOptions options;
  options.max_bytes = max_config_file_bytes;
  options.max_nodes = max_config_nodes;
  options.max_alias_nodes = max_config_alias_nodes;
  return options;
}

OwnFileRead read_config_file(const fs::path& path, const OwnFileReading& how) {
  // Capturing by reference works because run_blocking hands back the result, so the arguments
  // outlive the task.
  return Runtime::instance().run_blocking([&] { return read_own_file(path, how); });
}

OwnFileRead read_utf8_config_file(const fs::path& path, const OwnFileReading& how) {
  OwnFileRead read = read_config_file(path, how);
  // Only content is checked; for the other outcomes `text` holds the reason, which must pass
  // through unchanged.
  if (read.found == OwnFileRead::Found::Content && !check_utf8(read.text)) {
    return {OwnFileRead::Found::Unreadable, "stream did not contain valid UTF-8"};
  }
  return read;
}

TextResult<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
  OwnFileRead read = read_config_file(path, {.max_bytes = max_bytes});
  // `text` is the file's content or the reason there is none, so `found` has to be tested before
  // it is used.
  if (read.found != OwnFileRead::Found::Content) return std::unexpected(std::move(read.text));
  return std::move(read.text);
}

TextResult<std::string> read_utf8_file(const fs::path& path) {
  OwnFileRead read = read_utf8_config_file(path);
  if (read.found != OwnFileRead::Found::Content) return std::unexpected(std::move(read.text));
  return std::move(read.text);
}

TextResult<void> write_text_file(const fs::path& path, std::string_view text, fs::perms mode) {
  return Runtime::instance().run_blocking([&] { return write_file_atomic(path, text, mode); });
}

bool path_exists(const fs::path& path) {
  // The error_code overload keeps a failed lookup from throwing.
  std::error_code error;
  return fs::exists(path, error) && !error;
}

}  // namespace pelio
