#include "utils/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pelio {

std::string to_lower_unicode(std::string_view utf8) {
  // Plain ASCII needs no tables, and nearly every text compared here is ASCII.
  bool ascii = true;
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale gives the language-neutral mapping (no Turkish or Lithuanian rules).
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace pelio
