/*
 * Turns a parsed JSON value into text by appending to one string passed down through the whole
 * walk. The compact and pretty writers start the same recursive walk and differ only in the indent
 * they give it. Arrays and objects recurse, while keys and string values share one quoting
 * routine, and doubles go through the float formatter. No state is kept between calls.
 */
#include "utils/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "utils/utf8.h"

namespace pelio {
namespace {

using Json = nlohmann::ordered_json;

void append_quoted(std::string& out, std::string_view raw) {
  // One pass without branches over the text tells whether it needs any escape and whether it
  // can hold invalid UTF-8 at all (only bytes beyond ASCII can); most texts need neither.
  bool plain = true;
  bool ascii = true;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    plain &= c >= 0x20 && c != '"' && c != '\\';
    ascii &= c < 0x80;
  }
  // The plain flag was computed on raw but still holds for the replaced text, because U+FFFD is
  // encoded in bytes above 0x7F and adds nothing to escape.
  std::string replaced;
  if (!ascii && !check_utf8(raw)) replaced = utf8_lossy(raw);
  const std::string_view text = replaced.empty() ? raw : std::string_view(replaced);
  out += '"';
  if (plain) {
    out += text;
    out += '"';
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  // Runs of bytes that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    // The next run starts behind the escaped byte, so the byte itself is never copied raw.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  // Copies the tail behind the last escape; if the text ended with one, run equals the size and
  // nothing is added.
  out.append(text, run);
  out += '"';
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Read as unsigned because values above the signed 64-bit maximum would not survive the signed
    // branch.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += json_float_text(value.get<double>()); break;
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // binary values do not occur in the client's JSON
  }
}

// indent < 0: compact.
void append_value(std::string& out, const Json& value, int indent, int depth) {
  // Call only with indent >= 0: a negative product cast to size_t would request an enormous
  // string.
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      if (indent >= 0) newline(depth + 1);
      append_value(out, element, indent, depth + 1);
    }
    if (indent >= 0) newline(depth);
    out += ']';
    return;
  }
  if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      if (indent >= 0) newline(depth + 1);
      append_quoted(out, key);
      out += indent >= 0 ? ": " : ":";
      append_value(out, member, indent, depth + 1);
    }
    if (indent >= 0) newline(depth);
    out += '}';
    return;
  }
  append_scalar(out, value);
}

}  // namespace

std::string json_to_text(const Json& value) {
  std::string out;
  append_value(out, value, -1, 0);
  return out;
}

std::string json_to_pretty_text(const Json& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// The text must not point into out, since growing out could move the buffer being read.
void append_json_quoted(std::string& out, std::string_view text) { append_quoted(out, text); }

// The shortest digits that read back to the same double, laid out as plain decimals for
// exponents -5 < e <= 16 and in exponent form otherwise.
std::string json_float_text(double value) {
  // Must come first: the text for infinities and NaN has no exponent part for the parsing below to
  // find.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent comes with a sign and at least two digits, such as +03 or -07, which atoi reads
  // as decimal.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // exponent of the last digit
  const int kk = length + k;              // position of the decimal point

  // Whole values: 1200 arrives as 1.2e+03, so digits are 12, k is 2 and kk is 4, giving 1200.0.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1.5 has digits 15 and kk 1, giving 1.5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Here -kk zeros follow the point: 0.00001 has kk -4, giving four zeros and then the 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // With several digits the point goes behind the first: 1.25e-07 has kk -6, and kk - 1 restores
    // the exponent, giving 1.25e-7.
    out += digits.front();
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace pelio
