#include "config/mihomo/config_files.h"

#include <cerrno>
#include <fstream>

#include "utils/atomic_file.h"
#include "utils/io_error.h"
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

TextResult<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
  return Runtime::instance().run_blocking([&]() -> TextResult<std::string> {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    std::string data;
    char buffer[1 << 16];
    // istream::read turns a failing read (a folder, an I/O error) into badbit instead of throwing.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
      data.append(buffer, static_cast<std::size_t>(file.gcount()));
      if (data.size() > max_bytes) return std::unexpected("file larger than " + std::to_string(max_bytes) + " bytes");
    }
    if (file.bad()) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
    return data;
  });
}

TextResult<std::string> read_utf8_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (text && !check_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

TextResult<void> write_text_file(const fs::path& path, std::string_view text, fs::perms mode) {
  return Runtime::instance().run_blocking([&] { return write_file_atomic(path, text, mode); });
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

}  // namespace pelio
