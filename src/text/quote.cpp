/*
 * Quotes text for logs in one pass; other characters, line breaks included, go through unchanged.
 */
#include "text/quote.h"

namespace pelio::text {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pelio::text
