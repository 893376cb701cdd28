/*
 * Reads the range of human user ids from login.defs text and tests ids against it.
 * parse_login_defs starts from the default range and replaces a bound only when a line's value
 * parses in full.
 */
#include "platform/accounts.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace pelio::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

HumanUidRange parse_login_defs(std::string_view text) {
  HumanUidRange range;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = strip(text.substr(0, eol));
    // A last line without a newline must empty the text here: npos + 1 wraps to 0, and the loop
    // would never end.
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t gap = 0;
    while (gap < line.size() && !is_blank(line[gap])) ++gap;
    const std::string_view key = line.substr(0, gap);
    const std::string_view value = strip(line.substr(gap));
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole value must be a number that fits 32 bits: "UID_MIN 500 x" leaves min as it was.
    if (ec != std::errc{} || end != value.data() + value.size()) continue;
    if (key == "UID_MIN") range.min = number;
    if (key == "UID_MAX") range.max = number;
  }
  return range;
}

HumanUidRange read_login_defs(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_login_defs(text.str());
}

bool is_root_or_human(std::uint32_t uid, const HumanUidRange& range) {
  // Both bounds are included: by default 1000 and 60000 pass, 999 and 60001 do not.
  return uid == 0 || (uid >= range.min && uid <= range.max);
}

}  // namespace pelio::platform
