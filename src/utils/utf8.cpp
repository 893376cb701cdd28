/*
 * Checks bytes for strict UTF-8 and turns faulty input into valid text. check_utf8 walks the bytes
 * and stops at the first fault; utf8_lossy calls it again on what is left after each fault, so
 * both agree on where an invalid sequence begins and ends. Utf8Error carries what the second one
 * needs: how much to copy and how much to skip.
 */
#include "utils/utf8.h"

namespace pelio {

std::string Utf8Error::text() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " + std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  const auto is_continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < len) {
    const std::size_t start = i;
    const unsigned char first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const auto fail = [start](std::size_t error_len) { return std::unexpected(Utf8Error{start, error_len}); };
    int width = 0;
    // C0 and C1 could only start overlong two-byte forms, so they fall through to the error.
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return fail(1);

    // The second byte's allowed range depends on the first (no overlong forms, no surrogates,
    // nothing above U+10FFFF).
    if (++i >= len) return fail(0);
    const unsigned char second = s[i];
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (first == 0xE0) lo = 0xA0;
    else if (first == 0xED) hi = 0x9F;
    else if (first == 0xF0) lo = 0x90;
    else if (first == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return fail(1);
    for (int k = 2; k < width; ++k) {
      if (++i >= len) return fail(0);
      // k bytes were good before this one: E2 82 41 fails here with k = 2, and 41 is read again as
      // the start of the next sequence.
      if (!is_continuation(s[i])) return fail(static_cast<std::size_t>(k));
    }
    ++i;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto checked = check_utf8(bytes);
    if (checked) {
      out += bytes;
      break;
    }
    const Utf8Error& e = checked.error();
    out += bytes.substr(0, e.valid_up_to);
    out += "\xEF\xBF\xBD";
    // A zero error_len means the input ran out, so the whole tail becomes one replacement;
    // otherwise at least one byte is dropped, which keeps the loop moving.
    const std::size_t skip = e.error_len == 0 ? bytes.size() - e.valid_up_to : e.error_len;
    bytes.remove_prefix(e.valid_up_to + skip);
  }
  return out;
}

}  // namespace pelio
