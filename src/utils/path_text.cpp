/*
 * Converts through std::u8string, whose char8_t elements make std::filesystem treat the text as
 * UTF-8 on every platform.
 */
#include "utils/path_text.h"

namespace pelio {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace pelio
