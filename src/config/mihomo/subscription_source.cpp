/*
 * Reads the saved subscription's text; a path that does not exist succeeds with nullopt, so only a
 * failed read becomes an error.
 */
#include "config/mihomo/subscription_source.h"

#include "config/mihomo/config_files.h"

namespace pelio {

TextResult<std::optional<std::string>> read_saved_subscription(const std::filesystem::path& sub_path) {
  if (!path_exists(sub_path)) return std::nullopt;
  auto text = read_utf8_file(sub_path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace pelio
