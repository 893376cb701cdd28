/*
 * Works out a YAML scalar's type from its tag, quoting and spelling, and turns nodes into C++
 * values or into error texts giving the value found and its position. The node readers rest on
 * scalar_type, so a plain 80 is an integer while a quoted "80" is a string. read_record runs a
 * table of field readers over a mapping and puts the key before an error one of them returns. No
 * state is kept between calls.
 */
#include "config/mihomo/yaml_value.h"

#include <algorithm>
#include <charconv>

namespace pelio::yaml {
namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

bool all_of(std::string_view text, bool (*accept)(char)) {
  // Refusing empty text here is what keeps a bare "0x" or a lone "-" from counting as an integer.
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Integer spellings: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+, 0b[01]+ (the last three unsigned).
bool is_int_text(std::string_view text) {
  // Prefixes are tested before a sign is dropped, so "-0x1F" reaches the decimal test, fails at
  // the x and ends up a string.
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  if (text.starts_with("0o")) return all_of(text.substr(2), is_octal);
  if (text.starts_with("0b")) return all_of(text.substr(2), is_binary);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return all_of(text, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaN.
bool is_float_text(std::string_view text) {
  // Tested before the sign is removed: "-.inf" is a float, but "-.nan" is a string.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  // Counts digits on both sides of the dot, so "1." and ".5" pass while "." alone does not.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t exponent = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent needs a digit of its own: "1e" and "1e+" stay strings.
    if (i == exponent) return false;
  }
  return i == text.size();
}

ScalarType plain_type(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return ScalarType::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return ScalarType::Bool;
  }
  // Integers must be tried first, since the float pattern also matches plain digits such as "42".
  if (is_int_text(text)) return ScalarType::Int;
  if (is_float_text(text)) return ScalarType::Float;
  return ScalarType::String;
}

}  // namespace

bool has_own_tag(const Node& node) { return !node.tag().empty() && !node.tag().starts_with(core_tag_prefix); }

ScalarType scalar_type(const Node& node) {
  if (!node.is_scalar()) return ScalarType::String;
  return scalar_type(node.text(), node.tag(), node.style());
}

ScalarType scalar_type(std::string_view text, std::string_view tag, ScalarStyle style) {
  // A core tag beats both quoting and spelling, and the text is not checked against it: "abc"
  // tagged int is Int, and as_unsigned then finds no value in it. Other tags fall through to the
  // style and spelling.
  if (tag.starts_with(core_tag_prefix)) {
    const std::string_view name = std::string_view(tag).substr(core_tag_prefix.size());
    if (name == "str") return ScalarType::String;
    if (name == "null") return ScalarType::Null;
    if (name == "bool") return ScalarType::Bool;
    if (name == "int") return ScalarType::Int;
    if (name == "float") return ScalarType::Float;
  }
  if (style != ScalarStyle::Plain) return ScalarType::String;
  return plain_type(text);
}

bool is_null(const Node& node) { return node.is_scalar() && scalar_type(node) == ScalarType::Null; }

bool is_string(const Node& node) { return node.is_scalar() && scalar_type(node) == ScalarType::String; }

// None for a negative number, one above 64 bits, or a node that is not an integer. Leading zeros
// stay decimal: 010 gives 10.
std::optional<std::uint64_t> as_unsigned(const Node& node) {
  if (!node.is_scalar() || scalar_type(node) != ScalarType::Int) return std::nullopt;
  std::string_view text = node.text();
  int base = 10;
  if (text.starts_with("0x")) base = 16;
  else if (text.starts_with("0o")) base = 8;
  else if (text.starts_with("0b")) base = 2;
  // from_chars takes neither a base prefix nor a plus sign, so both are cut first: "0x1F" is read
  // as "1F" in base 16, giving 31.
  if (base != 10) text.remove_prefix(2);
  else if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> as_bool(const Node& node) {
  if (!node.is_scalar() || scalar_type(node) != ScalarType::Bool) return std::nullopt;
  return node.text() == "true" || node.text() == "True" || node.text() == "TRUE";
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_of(text, is_digit)) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The 16-bit type sets the upper limit: 65535 passes, 65536 is out of range and gives none. Port
  // 0 is accepted, so callers must handle it.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<std::uint16_t> port_of_address(std::string_view address) {
  // The last colon is used so that "[::1]:9090" gives 9090; text without a colon is read whole as
  // a port.
  const auto colon = address.rfind(':');
  return parse_port_text(colon == std::string_view::npos ? address : address.substr(colon + 1));
}

namespace {

std::string at(const Node& node, std::string message) {
  if (node.mark().known()) {
    message += " at line " + std::to_string(node.mark().line) + " column " + std::to_string(node.mark().column);
  }
  return message;
}

std::string found_text(const Node& node) {
  if (node.is_sequence()) return "sequence";
  if (node.is_mapping()) return "map";
  switch (scalar_type(node)) {
    case ScalarType::Null: return "null";
    case ScalarType::Bool: return "boolean `" + node.text() + "`";
    case ScalarType::Int: return "integer `" + node.text() + "`";
    case ScalarType::Float: return "floating point `" + node.text() + "`";
    case ScalarType::String: break;
  }
  return "string \"" + node.text() + "\"";
}

}  // namespace

// A plain 80 where a boolean is expected gives "invalid type: integer `80`, expected a boolean",
// then the line and column when known.
std::string invalid_type(const Node& found, std::string_view expected) {
  return at(found, "invalid type: " + found_text(found) + ", expected " + std::string(expected));
}

ReadResult read_into(const Node& node, std::string& out) {
  // Numbers and booleans are accepted with their spelling kept, so 010 stays "010". A plain null
  // is refused, a quoted "null" is not.
  if (!node.is_scalar() || is_null(node)) return std::unexpected(invalid_type(node, "a string"));
  out = node.text();
  return {};
}

ReadResult read_into(const Node& node, bool& out) {
  const auto value = as_bool(node);
  if (!value) return std::unexpected(invalid_type(node, "a boolean"));
  out = *value;
  return {};
}

ReadResult read_into(const Node& node, std::vector<std::string>& out) {
  if (!node.is_sequence()) return std::unexpected(invalid_type(node, "a sequence"));
  // Filled aside and moved at the end, so a bad item leaves `out` as it was.
  std::vector<std::string> items;
  items.reserve(node.items().size());
  for (const Node& item : node.items()) {
    std::string text;
    if (auto read = read_into(item, text); !read) return read;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

// Unknown keys are ignored and a repeated key runs its reader again. Stops at the first error
// without undoing the readers that already ran, so the target may be partly filled.
ReadResult read_record(const Node& node, std::string_view expecting, std::span<const Field> fields) {
  if (!node.is_mapping()) return std::unexpected(invalid_type(node, expecting));
  std::vector<bool> filled(fields.size(), false);
  for (const auto& [key, value] : node.entries()) {
    if (!key.is_scalar()) continue;
    const auto field = std::ranges::find(fields, std::string_view(key.text()), &Field::key);
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    if (field->required && is_null(value)) continue;  // reported as missing below
    // Each nested record adds its own key in front, building a path such as "outer: inner: invalid
    // type: ...".
    if (auto read = field->read(value); !read) return std::unexpected(std::string(field->key) + ": " + read.error());
    filled[index] = true;
  }
  // Runs after every entry was read, so a bad value is reported ahead of a missing field; among
  // missing ones, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !filled[i]) return std::unexpected(at(node, "missing field `" + std::string(fields[i].key) + "`"));
  }
  return {};
}

}  // namespace pelio::yaml
