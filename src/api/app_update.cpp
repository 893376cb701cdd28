/*
 * Turns version texts into lists of numbers and compares them from the left, so "1.10" is newer
 * than "1.9" and "1.2" equals "1.2.0". A missing or blank Windows entry gives the default result:
 * no update and no remote version.
 */
#include "api/app_update.h"

#include "text/unicode.h"

namespace pelio {

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("+-"));
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!part.empty()) {
      std::uint64_t value = 0;
      bool overflow = false;
      for (char c : part) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap. After 1844674407370955161 a digit 5
        // still fits, giving 2^64 - 1, while a 6 sets the flag.
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
      }
      parts.push_back(overflow ? 0 : value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

AppUpdateCheck check_app_update(std::string_view local_version, const VozivuvVersion& versions) {
  if (!versions.windows) return {};
  const auto remote = text::trim_white_space(*versions.windows);
  if (remote.empty()) return {};
  // Local "1.9.3" against "v1.10.0" is an update, since 9 < 10 in the second part. The remote text
  // is returned even when there is no update.
  return {compare_versions(local_version, remote) == std::strong_ordering::less, std::string(remote)};
}

}  // namespace pelio
