#include "utils/atomic_file.h"

#include <random>

#include "platform/file_sync.h"
#include "utils/bytes.h"
#include "utils/io_error.h"

namespace pelio {

TextResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                   std::filesystem::perms mode) {
  namespace fs = std::filesystem;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A hidden name in the same folder, so the rename never crosses file systems; the random part
  // keeps two writers of one file from sharing a temporary file.
  std::random_device random;
  std::string salt(8, '\0');
  for (auto& c : salt) c = static_cast<char>(random() & 0xFF);
  const fs::path temp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(salt));

  std::error_code ignored;
  if (auto written = platform::write_new_file_synced(temp, data, mode); !written) {
    fs::remove(temp, ignored);
    return std::unexpected(io_error_text(written.error()));
  }
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) {
    fs::remove(temp, ignored);
    return std::unexpected(io_error_text(error));
  }
  platform::sync_directory(dir);
  return {};
}

}  // namespace pelio
