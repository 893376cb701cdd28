/*
 * Quotes a text for log lines in two steps: invalid UTF-8 is replaced first, then the valid bytes
 * are escaped one at a time; paths enter the same function in their UTF-8 form.
 */
#include "utils/debug_text.h"

#include <cstdio>

#include "utils/utf8.h"

namespace pelio {

std::string debug_quoted(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: the bytes of a multi-byte character are negative
        // there and would count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string path_debug_text(const std::filesystem::path& path) {
  // The UTF-8 form: string() would go through the Windows code page and may throw.
  const std::u8string text = path.u8string();
  return debug_quoted(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace pelio
