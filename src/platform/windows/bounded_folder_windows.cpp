#include "platform/bounded_folder.h"

namespace pelio::platform {

// The core runs as the service does on Windows: the folder is the service's own.
std::expected<void, std::error_code> bound_folder(const std::filesystem::path&, std::uint64_t, std::uint64_t) {
  return {};
}

std::expected<void, std::error_code> place_read_only(const std::filesystem::path& file, const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_hard_link(file, at, ec);
  if (ec) std::filesystem::copy_file(file, at, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace pelio::platform
