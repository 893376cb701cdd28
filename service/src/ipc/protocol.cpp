/*
 * Answers one request with one line and keeps nothing between requests. The client's bytes become
 * valid, trimmed text first, because the trimming decodes code points without checking them. The
 * text is then cut at every bar and the first field picks the command. The caller's uid goes along
 * to the core slot when a core is started or stopped, and decides how much STATUS tells.
 */
#include "ipc/protocol.h"

#include "core_process.h"
#include "utils/base64.h"
#include "utils/utf8.h"

namespace pelio::helper {
namespace {

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A)) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// Such bytes have the form 10xxxxxx: 0xA0 & 0xC0 is 0x80, while a lead byte such as 0xC2 gives
// 0xC0.
bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// The code point that starts at `pos` of valid UTF-8 text.
char32_t code_point_at(std::string_view text, std::size_t pos) {
  // Read as unsigned, since a signed char would make every lead byte negative and so smaller than
  // 0x80. E2 80 83 gives 0x2 << 12 | 0 << 6 | 3, which is U+2003.
  const auto* d = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (d[0] < 0x80U) return d[0];
  if (d[0] < 0xE0U) return ((d[0] & 0x1FU) << 6) | (d[1] & 0x3FU);
  if (d[0] < 0xF0U) return ((d[0] & 0x0FU) << 12) | ((d[1] & 0x3FU) << 6) | (d[2] & 0x3FU);
  return ((d[0] & 0x07U) << 18) | ((d[1] & 0x3FU) << 12) | ((d[2] & 0x3FU) << 6) | (d[3] & 0x3FU);
}

std::size_t width_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  return end - pos;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && is_white_space(code_point_at(text, 0))) text.remove_prefix(width_at(text, 0));
  while (!text.empty()) {
    // Steps back from the last byte to its lead byte: in "STOP" followed by C2 A0 it goes from 5
    // to 4, finds U+00A0 and cuts both bytes.
    std::size_t lead = text.size() - 1;
    while (lead > 0 && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    if (!is_white_space(code_point_at(text, lead))) break;
    text.remove_suffix(text.size() - lead);
  }
  return text;
}

std::string start_reply(const std::vector<std::string_view>& fields, CoreControl& core, std::uint32_t caller_uid) {
  if (fields.size() < 3) return "ERR|Invalid START command";
  // Both paths must decode before the core is touched; fields after the third are ignored.
  const auto config = decode_start_field(fields[1]);
  if (!config) return "ERR|Invalid config path: " + config.error();
  const auto core_path = decode_start_field(fields[2]);
  if (!core_path) return "ERR|Invalid core path: " + core_path.error();
  if (auto started = core.start_core(*config, *core_path, caller_uid); !started) return "ERR|" + started.error();
  return "OK|Started";
}

}  // namespace

// The copy is made within this one expression, while the text the trimmed view points into still
// exists.
std::string request_text(std::string_view bytes) { return std::string(trim_white_space(utf8_lossy(bytes))); }

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t bar = text.find('|');
    // Without another bar this takes the whole rest, so the result holds at least one field, even
    // for empty text; handle_request relies on that for front().
    fields.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    text.remove_prefix(bar + 1);
  }
}

TextResult<std::string> decode_start_field(std::string_view field) {
  auto bytes = base64_decode(field);
  if (!bytes) return std::unexpected("Invalid base64: " + bytes.error());
  // Checked strictly instead of repaired: a replaced byte would make the path name another file.
  if (const auto checked = check_utf8(*bytes); !checked) return std::unexpected("Invalid UTF-8: " + checked.error().text());
  return std::move(*bytes);
}

std::string handle_request(std::string_view text, CoreControl& core, std::uint32_t caller_uid) {
  const auto fields = split_fields(text);
  const std::string_view command = fields.front();
  if (command == "START") return start_reply(fields, core, caller_uid);
  if (command == "STOP") {
    if (auto stopped = core.stop_core(caller_uid); !stopped) return "ERR|" + stopped.error();
    return "OK|Stopped";
  }
  if (command == "STATUS") {
    const auto held = core.held_core();
    if (!held) return "OK|Stopped";
    // Another account learns that a core runs, not which process it is.
    if (held->owner_uid != caller_uid && caller_uid != 0) return "OK|Running";
    return "OK|Running|" + std::to_string(held->pid);
  }
  if (command == "VERSION") return "OK|" + std::string(service_version());
  return "ERR|Unknown command: " + std::string(command);
}

}  // namespace pelio::helper
