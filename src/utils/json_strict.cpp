/*
 * Parses JSON by recursive descent into a value and, on request, into a parallel tree of byte
 * spans, so that a later complaint about a value can still name its line and column. A document
 * keeps value, spans and line-feed offsets together, and its nodes are plain pointers into them.
 * The typed readers and the record reader work on such nodes and add the position to their
 * refusals when the node has one. A second route counts brackets against a limit chosen by the
 * caller and then leaves the parsing to the JSON library.
 */
#include "utils/json_strict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "utils/json_text.h"
#include "utils/utf8.h"

namespace pelio {

namespace detail {

// Where one value stood: [start, end) in bytes, key_end right behind the key of an object
// member, and the same for every member or element, in stored order.
struct JsonSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t key_end = 0;
  // The order must match the stored members or elements exactly, because nodes pair value and span
  // by index alone.
  std::vector<JsonSpan> children;
};

// Offsets of the line feeds of the text, to turn a byte offset into a line and a column.
struct JsonLines {
  // Ascending, since the parser collects them front to back; the binary search in suffix() depends
  // on it.
  std::vector<std::size_t> feeds;

  // Line (1-based) and column (the number of bytes before the offset on its line), the way the
  // reader counts: an offset right behind a fault points just past it.
  std::string suffix(std::size_t offset) const {
    const auto it = std::lower_bound(feeds.begin(), feeds.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - feeds.begin()) + 1;
    const std::size_t line_start = it == feeds.begin() ? 0 : *(it - 1) + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }
};

}  // namespace detail

namespace {

using detail::JsonLines;
using detail::JsonSpan;

// The counter is lowered before it is compared with zero, so 127 nested containers are accepted
// and the 128th is refused. This bounds the recursion of parse_value.
constexpr int max_depth = 128;

class Parser {
 public:
  // Keeps only a view, so the text must live until parsing ends; the results hold copies. All line
  // feeds are collected up front so that an error at any point can be placed.
  explicit Parser(std::string_view text) : s_(text) {
    for (std::size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == '\n') lines_.feeds.push_back(i);
    }
  }

  bool parse_document(Json& out, JsonSpan* span) {
    if (!parse_value(out, span)) return false;
    // True here means a byte is left after the value: "1 2" is refused, "1 " followed by white
    // space is not.
    if (skip_whitespace()) return peek_error("trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }
  // Empties the parser's own list, so it may be called only when no further error has to be
  // placed.
  JsonLines take_lines() { return std::move(lines_); }

 private:
  // The reader's two error positions: error() just behind what was consumed, peek_error() at the
  // byte that was looked at but not consumed.
  bool error_at(std::size_t offset, std::string_view message) {
    error_ = std::string(message) + lines_.suffix(offset);
    // The constant false lets callers report and give up in one return statement.
    return false;
  }
  bool error(std::string_view message) { return error_at(i_, message); }
  // The limit keeps the position inside the text: at the end of a 5-byte text it gives 5, not 6.
  bool peek_error(std::string_view message) { return error_at(std::min(s_.size(), i_ + 1), message); }

  bool at_end() const { return i_ >= s_.size(); }
  // Reads without a bounds check, so callers first make sure that a byte follows, through
  // skip_whitespace() or at_end().
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  // Skips JSON white space; true when a byte follows.
  bool skip_whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }

  // Parses one value at any level and calls itself through parse_array and parse_object. A null
  // span means that positions are not wanted, and none are recorded below it either. On failure
  // the content of out is of no use, and the whole parse ends.
  bool parse_value(Json& out, JsonSpan* span) {
    if (!skip_whitespace()) return peek_error("EOF while parsing a value");
    // Taken after the white space, so the span begins at the value's first byte.
    if (span) span->start = i_;
    bool ok = false;
    switch (peek()) {
      case 'n':
        ++i_;
        ok = parse_ident("ull");
        if (ok) out = nullptr;
        break;
      case 't':
        ++i_;
        ok = parse_ident("rue");
        if (ok) out = true;
        break;
      case 'f':
        ++i_;
        ok = parse_ident("alse");
        if (ok) out = false;
        break;
      case '-':
        // The sign is consumed here; parse_number steps back one byte to include it in the text of
        // a float.
        ++i_;
        ok = parse_number(false, out);
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        ok = parse_number(true, out);
        break;
      case '"': {
        ++i_;
        std::string text;
        ok = parse_string(text);
        if (ok) out = std::move(text);
        break;
      }
      case '[':
        ok = parse_array(out, span);
        break;
      case '{':
        ok = parse_object(out, span);
        break;
      default:
        return peek_error("expected value");
    }
    if (ok && span) span->end = i_;
    return ok;
  }

  // Checks the rest of a literal whose first letter is consumed. The wrong byte is consumed as
  // well, so "nulx" is reported at column 4, just past the x.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return error("EOF while parsing a value");
      const char c = s_[i_++];
      if (c != expected) return error("expected ident");
    }
    return true;
  }

  bool enter() {
    // Tested before the bracket is consumed, so that the error points at the bracket. The counter
    // is not restored on failure, because nothing is parsed after an error.
    if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
    ++i_;
    return true;
  }

  bool parse_array(Json& out, JsonSpan* span) {
    if (!enter()) return false;
    out = Json::array();
    bool first = true;
    while (true) {
      if (!skip_whitespace()) return peek_error("EOF while parsing a list");
      // Accepts the empty list on the first pass and the end of the list after an element. A
      // bracket straight after a comma never gets here; the check for a trailing comma catches it.
      if (peek() == ']') break;
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `]`");
        ++i_;
        if (!skip_whitespace()) return peek_error("EOF while parsing a value");
        if (peek() == ']') return peek_error("trailing comma");
      }
      first = false;
      JsonSpan* child = nullptr;
      // Growing the list may move earlier spans, but this pointer is used only until its own
      // element is parsed, and that parse adds to the child's list, not to this one.
      if (span) child = &span->children.emplace_back();
      Json element;
      if (!parse_value(element, child)) return false;
      out.push_back(std::move(element));
    }
    ++i_;
    // Gives the level back, so the limit counts depth and not the number of containers: a long
    // flat list of lists passes.
    ++depth_left_;
    return true;
  }

  bool parse_object(Json& out, JsonSpan* span) {
    if (!enter()) return false;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    // Each object has its own set, so the same key may appear again in a nested object.
    std::set<std::string, std::less<>> seen;  // only for larger objects
    bool first = true;
    while (true) {
      if (!skip_whitespace()) return peek_error("EOF while parsing an object");
      if (peek() == '}') break;
      if (!first) {
        if (peek() != ',') return peek_error("expected `,` or `}`");
        ++i_;
        if (!skip_whitespace()) return peek_error("EOF while parsing a value");
        if (peek() == '}') return peek_error("trailing comma");
      }
      first = false;
      if (peek() != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      // Noted before the white space and the colon, right behind the closing quote, where faults
      // about the key are placed.
      const std::size_t key_end = i_;
      // Refused before the value is read, so the position is that of the second key. It also keeps
      // one stored member for each recorded span.
      if (is_duplicate(members, seen, key)) return error("duplicate field `" + key + "`");
      if (!skip_whitespace()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      JsonSpan* child = nullptr;
      if (span) {
        child = &span->children.emplace_back();
        child->key_end = key_end;
      }
      Json value;
      if (!parse_value(value, child)) return false;
      // Appended directly: the duplicate check above already did the map's search.
      members.std::vector<std::pair<const std::string, Json>>::emplace_back(std::move(key), std::move(value));
    }
    ++i_;
    ++depth_left_;
    return true;
  }

  // Small objects are searched directly; from 16 stored members on a set takes over, so that large
  // objects do not cost quadratic time.
  static bool is_duplicate(const Json::object_t& members, std::set<std::string, std::less<>>& seen,
                           const std::string& key) {
    constexpr std::size_t linear_limit = 16;
    if (members.size() < linear_limit) {
      for (const auto& [k, v] : members) {
        if (k == key) return true;
      }
      return false;
    }
    if (seen.empty()) {
      // Runs once, when the 17th key arrives and 16 members are stored. Later keys enter the set
      // through the insert below, which keeps it complete.
      for (const auto& [k, v] : members) seen.insert(k);
    }
    // The insert is search and record in one: it reports no insertion when the key was already
    // there.
    return !seen.insert(key).second;
  }

  // Expects the opening quote to be consumed and appends to out in runs of plain bytes, with an
  // escape decoded between them. It returns once the closing quote is consumed.
  bool parse_string(std::string& out) {
    while (true) {
      const std::size_t run_start = i_;
      while (i_ < s_.size()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ > run_start) {
        const std::string_view run = s_.substr(run_start, i_ - run_start);
        // A run is cut only at ASCII bytes, which never occur inside a multi-byte UTF-8 sequence,
        // so checking each run by itself cannot split a valid character.
        if (!check_utf8(run)) return error("invalid unicode code point");
        out += run;
      }
      if (at_end()) return error("EOF while parsing a string");
      const unsigned char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (!parse_escape(out)) return false;
    }
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return error("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return error("invalid escape");
    }
  }

  bool hex_escape(std::uint32_t& value) {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("invalid escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 233.
      value = (value << 4) | digit;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
      // A leading surrogate must be followed by an escaped trailing one.
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string");
        if (s_[i_++] != expected) return error("unexpected end of hex escape");
      }
      std::uint32_t low = 0;
      if (!hex_escape(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, n);
    return true;
  }

  // Writes one to four bytes by the size of the code point: 0x20ac becomes e2 82 ac. The caller
  // has already refused lone surrogates, and a joined pair gives at most 0x10ffff, so four bytes
  // are enough.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool is_digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Called after an optional "-" was consumed.
  bool parse_number(bool positive, Json& out) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (at_end()) return error("EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool fits = true;
    if (first == '0') {
      // A zero may not be followed by another digit: "01" is refused, while "0", "0.5" and "0e1"
      // go on.
      if (is_digit_next()) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit_next()) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 gives exactly the largest 64-bit value and fits, while 6 does not. The
        // remaining digits are still consumed, since the number then becomes a double made from
        // its full text.
        if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        if (fits) significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    // An integer too large for 64 bits is kept as a double instead of being refused.
    bool is_float = !fits;
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!is_digit_next()) return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
      while (is_digit_next()) ++i_;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit_next()) {
        // Consumes the wrong byte so that the error points just past it, as for "1e+x".
        ++i_;
        return error("invalid number");
      }
      while (is_digit_next()) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        // Stored as unsigned even when small, so the readers have to expect both integer kinds.
        out = significand;
      } else if (significand == 0 || significand > std::uint64_t{1} << 63) {
        // "-0" and integers below the signed range are doubles.
        out = -static_cast<double>(significand);
      } else {
        // The subtraction wraps in unsigned arithmetic, which also covers the lowest value: for
        // 2^63 it gives 2^63 again, and the cast turns that into -9223372036854775808 without a
        // signed overflow.
        out = static_cast<std::int64_t>(0 - significand);
      }
      return true;
    }
    // Converts the number's own text rather than the significand, which is incomplete once it no
    // longer fits and holds no fraction.
    return parse_float(s_.substr(start, i_ - start), out);
  }

  bool parse_float(std::string_view text, Json& out) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports the same error for too large and too small numbers. "1e400" has
      // magnitude 401 and is refused; "1e-400" has -399 and becomes zero with its sign kept.
      if (magnitude_exponent(text) > 0) return error("number out of range");
      out = text.front() == '-' ? -0.0 : 0.0;
      return true;
    }
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
      return error("number out of range");
    }
    out = value;
    return true;
  }

  // The decimal exponent of a number's leading digit, enough to tell an overflow from an
  // underflow.
  static long long magnitude_exponent(std::string_view text) {
    std::size_t k = text.front() == '-' ? 1 : 0;
    // The result places the point before the first non-zero digit: "12e3" gives 2 + 3 = 5, as in
    // 0.12e5, and "0.0012e3" gives 3 - 2 = 1, as in 0.12e1.
    long long int_digits = 0;
    bool leading = true;
    long long fraction_zeros = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
      if (leading && text[k] == '0') continue;
      leading = false;
      ++int_digits;
    }
    if (k < text.size() && text[k] == '.') {
      for (++k; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        if (int_digits == 0 && leading && text[k] == '0') ++fraction_zeros;
        else leading = false;
      }
    }
    long long exponent = 0;
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
      ++k;
      bool negative = false;
      // A byte is present here, because parse_number accepts an exponent only with at least one
      // digit.
      if (text[k] == '+' || text[k] == '-') negative = text[k++] == '-';
      // The cap keeps an exponent of very many digits from overflowing the counter; its sign still
      // decides between overflow and underflow.
      for (; k < text.size(); ++k) exponent = std::min<long long>(exponent * 10 + (text[k] - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    return int_digits > 0 ? int_digits + exponent : exponent - fraction_zeros;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = max_depth;
  JsonLines lines_;
  std::string error_;
};

}  // namespace

TextResult<Json> parse_json_strict(std::string_view text) {
  Parser parser(text);
  Json out;
  if (!parser.parse_document(out, nullptr)) return std::unexpected(parser.error());
  return out;
}

TextResult<void> check_json_nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped byte, so that \" does not end the string and brackets after it are
      // still taken as text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth > limit) {
          return std::unexpected("nesting deeper than " + std::to_string(limit) + " levels at line " +
                                 std::to_string(line) + " column " + std::to_string(i + 1 - line_start));
        }
        break;
      case ']':
      case '}':
        // A surplus closing bracket must not wrap the unsigned counter to a huge depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

TextResult<Json> parse_json_limited(std::string_view text, std::size_t limit) {
  // The scan has to come before the library's parser runs, so that a text over the limit never
  // reaches it. The strict parser's own depth limit plays no part here.
  if (auto nesting = check_json_nesting(text, limit); !nesting) return std::unexpected(std::move(nesting.error()));
  try {
    // The library throws on bad syntax; the exception's text becomes the error, so its wording
    // differs from that of the strict parser.
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---- Document and nodes ----

struct JsonDocument::Impl {
  // Nodes point at these three members. They live on the heap, so moving a JsonDocument leaves the
  // nodes valid, while destroying it leaves them dangling.
  Json root;
  JsonSpan span;
  JsonLines lines;
};

JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
// Defined here because the unique_ptr needs the complete Impl to delete it.
JsonDocument::~JsonDocument() = default;

const Json& JsonDocument::root() const { return impl_->root; }
JsonNode JsonDocument::node() const { return JsonNode(&impl_->root, &impl_->span, &impl_->lines); }
// Moves the value out but leaves the spans, so nodes made before the call no longer match their
// positions and should not be used after it.
Json JsonDocument::take() { return std::move(impl_->root); }

TextResult<JsonDocument> parse_json_document(std::string_view text) {
  auto impl = std::make_unique<JsonDocument::Impl>();
  Parser parser(text);
  if (!parser.parse_document(impl->root, &impl->span)) return std::unexpected(parser.error());
  // Taken after the parse, since the parser needs the offsets for its own errors.
  impl->lines = parser.take_lines();
  return JsonDocument(std::move(impl));
}

bool JsonNode::is_null() const { return value_->is_null(); }
bool JsonNode::is_object() const { return value_->is_object(); }
bool JsonNode::is_array() const { return value_->is_array(); }

// Lists the members in stored order, each paired with the span of the same index. A value that is
// no object gives an empty list, and a node without a span gives members without positions.
std::vector<JsonMember> JsonNode::members() const {
  std::vector<JsonMember> out;
  if (!value_->is_object()) return out;
  out.reserve(value_->size());
  std::size_t index = 0;
  for (const auto& [key, value] : value_->items()) {
    const JsonSpan* child = span_ ? &span_->children[index] : nullptr;
    out.push_back(JsonMember{key, JsonNode(&value, child, lines_)});
    ++index;
  }
  return out;
}

std::size_t JsonNode::size() const { return value_->is_array() ? value_->size() : 0; }

// The index is not checked: the caller must have an array and stay below size().
JsonNode JsonNode::element(std::size_t index) const {
  return JsonNode(&(*value_)[index], span_ ? &span_->children[index] : nullptr, lines_);
}

std::string JsonNode::fault(std::string message) const {
  if (!span_) return message;
  // Containers are placed at their opening bracket and other values behind their last byte. In
  // {"a": 17} a fault in 17, bytes 6 to 8, is at column 8, and one in the object is at column 0.
  const bool container = value_->is_array() || value_->is_object();
  return message + lines_->suffix(container ? span_->start : span_->end);
}

std::string JsonNode::fault_after(std::string message) const {
  if (!span_) return message;
  return message + lines_->suffix(span_->end);
}

std::string JsonNode::fault_at_start(std::string message) const {
  if (!span_) return message;
  return message + lines_->suffix(span_->start + 1);
}

std::string JsonNode::invalid_type(std::string_view expected) const {
  return fault(json_invalid_type(*value_, expected));
}

std::string JsonNode::invalid_value(std::string_view expected) const {
  return fault("invalid value: " + json_unexpected(*value_) + ", expected " + std::string(expected));
}

std::string JsonMember::key_fault(std::string message) const {
  if (!value.span_) return message;
  // In {"a": 17} this is offset 4, just past the key's closing quote.
  return message + value.lines_->suffix(value.span_->key_end);
}

// ---- Error texts ----

namespace {

// A text the way a refusal quotes it: in double quotes with \" \\ \t \r \n \0 and \u{..} for
// other control characters.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += digits[c >> 4];
          out += digits[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Describes the value found, for the "invalid type" and "invalid value" texts. Scalars are shown
// with their content, containers only by kind, so a large object does not fill the message.
std::string json_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string json_invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + json_unexpected(found) + ", expected " + std::string(expected);
}

std::string json_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string json_duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string json_invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The wording follows the number of names: one stands alone, two are joined by "or", and three or
// more read "expected one of `a`, `b`, `c`".
std::string json_unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(found) + "`, ";
  if (variants.empty()) return out + "there are no variants";
  out += "expected ";
  if (variants.size() == 1) return out + "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2) return out + "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

// ---- Value readers ----

JsonReadResult json_read_into(const JsonNode& node, std::string& out) {
  // The type is checked before out is written, here and in the other scalar readers, so a refused
  // value leaves the earlier content in place.
  if (!node.json().is_string()) return std::unexpected(node.invalid_type("a string"));
  out = node.json().get<std::string>();
  return {};
}

JsonReadResult json_read_into(const JsonNode& node, bool& out) {
  if (!node.json().is_boolean()) return std::unexpected(node.invalid_type("a boolean"));
  out = node.json().get<bool>();
  return {};
}

// Accepts integers too, so 5 reads as 5.0. Beyond 2^53 the conversion rounds: 9007199254740993
// becomes 9007199254740992.
JsonReadResult json_read_into(const JsonNode& node, double& out) {
  const Json& v = node.json();
  if (v.is_number_float()) out = v.get<double>();
  else if (v.is_number_unsigned()) out = static_cast<double>(v.get<std::uint64_t>());
  else if (v.is_number_integer()) out = static_cast<double>(v.get<std::int64_t>());
  else return std::unexpected(node.invalid_type("f64"));
  return {};
}

namespace {

// Reads an integer of either stored kind and refuses what Int cannot hold: 300 for a u8 gives
// "invalid value: integer `300`, expected u8". A floating point number is a wrong type, even 1.0.
template <typename Int>
JsonReadResult read_integer(const JsonNode& node, Int& out, std::string_view name) {
  const Json& v = node.json();
  // Asked first because the library's is_number_integer() is also true for unsigned values, and
  // reading a large one as signed would change it.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::unexpected(node.invalid_value(name));
    out = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // The sign is tested first; a negative number cast to unsigned would turn into a huge one.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max()) {
        return std::unexpected(node.invalid_value(name));
      }
    } else {
      if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
        return std::unexpected(node.invalid_value(name));
      }
    }
    out = static_cast<Int>(n);
    return {};
  }
  return std::unexpected(node.invalid_type(name));
}

}  // namespace

JsonReadResult json_read_into(const JsonNode& node, std::uint8_t& out) { return read_integer(node, out, "u8"); }
JsonReadResult json_read_into(const JsonNode& node, std::uint16_t& out) { return read_integer(node, out, "u16"); }
JsonReadResult json_read_into(const JsonNode& node, std::uint32_t& out) { return read_integer(node, out, "u32"); }
JsonReadResult json_read_into(const JsonNode& node, std::uint64_t& out) { return read_integer(node, out, "u64"); }
JsonReadResult json_read_into(const JsonNode& node, std::int8_t& out) { return read_integer(node, out, "i8"); }
JsonReadResult json_read_into(const JsonNode& node, std::int16_t& out) { return read_integer(node, out, "i16"); }
JsonReadResult json_read_into(const JsonNode& node, std::int32_t& out) { return read_integer(node, out, "i32"); }
JsonReadResult json_read_into(const JsonNode& node, std::int64_t& out) { return read_integer(node, out, "i64"); }

JsonReadResult json_read_into(const JsonNode& node, Json& out) {
  out = node.json();
  return {};
}

// ---- Records ----

JsonReadResult read_json_record(const JsonNode& node, std::string_view expecting, std::span<const JsonField> fields,
                                JsonRecordForm form) {
  // One flag for each entry of the field table, shared by the key and its alias.
  std::vector<bool> filled(fields.size(), false);

  // In the array form the position decides, so the order of the field table is part of the
  // accepted format.
  if (node.is_array() && form.allow_array) {
    const std::size_t count = node.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Optional fields past the end are skipped, but the loop goes on, as a later one may be
      // required. With one element and three fields of which only the second is optional, the
      // length reported is 2, the index of the missing field.
      if (f >= count) {
        if (fields[f].required) {
          return std::unexpected(node.fault_after(json_invalid_length(
              f, std::string(expecting) + " with " + std::to_string(fields.size()) + " elements")));
        }
        continue;
      }
      // Fields are read as the loop reaches them, so a later failure leaves the earlier ones
      // already filled.
      if (auto read = fields[f].read(node.element(f)); !read) return read;
    }
    if (count > fields.size()) {
      // From text the reader stops at the surplus element; a parsed value is measured whole.
      const JsonNode surplus = node.element(fields.size());
      if (surplus.has_position()) return std::unexpected(surplus.fault_at_start("trailing characters"));
      return std::unexpected(json_invalid_length(count, "fewer elements in array"));
    }
    return {};
  }

  if (!node.is_object()) return std::unexpected(node.invalid_type(expecting));

  std::vector<JsonMember> members = node.members();
  if (form.members_by_key) {
    // The sort changes the order in which members are read, and with it which of several faults is
    // reported first.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  }
  for (const JsonMember& member : members) {
    std::size_t f = 0;
    // The test for an empty alias keeps a member whose key is empty from matching every field
    // without an alias.
    while (f < fields.size() && fields[f].key != member.key && (fields[f].alias.empty() || fields[f].alias != member.key)) {
      ++f;
    }
    // Members that match no field are ignored, not refused.
    if (f == fields.size()) continue;
    // Reached when an object holds both a field's key and its alias. The message names the key,
    // whichever spelling came second.
    if (filled[f]) return std::unexpected(member.key_fault(json_duplicate_field(fields[f].key)));
    filled[f] = true;
    if (auto read = fields[f].read(member.value); !read) return read;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Checked after all members are read, so a bad value is reported before a missing field; of
    // several missing fields, the first in the table is named.
    if (fields[f].required && !filled[f]) return std::unexpected(node.fault_after(json_missing_field(fields[f].key)));
  }
  return {};
}

}  // namespace pelio
