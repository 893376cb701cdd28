#pragma once
// Strict JSON reading for the client's files, caches and records.
//
// Two layers:
//  - parse_json_strict / parse_json_document read one JSON text and refuse what a lenient parser
//    would let through (a byte-order mark, text after the value, a key given twice). Errors end
//    with the 1-based line and the column, e.g. "trailing characters at line 1 column 4".
//  - The record reader (read_json_record, json_read_into, ...) reads a parsed value into a C++
//    record and words its refusals the way the client reports them: "missing field `plan_id`",
//    "duplicate field `record_at`", "invalid type: null, expected struct OrderDetail",
//    "invalid value: integer `70000`, expected u16", "invalid length 2, expected struct X with 3
//    elements". When the value came from a JsonDocument the text's line and column follow.
//
// Only json_fwd.hpp is included here; code that builds or inspects values includes
// <nlohmann/json.hpp> itself.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/app_error.h"

namespace pelio {

// Values keep their object keys in the order they were written.
using Json = nlohmann::ordered_json;

// Reads exactly one JSON value. Spaces, tabs, line feeds and carriage returns may surround it;
// anything else is refused: an empty text ("EOF while parsing a value at line 1 column 0"), a
// byte-order mark ("expected value at line 1 column 1"), text after the value ("trailing
// characters at line L column C"), a key given twice in one object ("duplicate field `k` at line
// L column C"), control characters or invalid UTF-8 inside strings, unpaired surrogate escapes,
// numbers beyond the double range and nesting deeper than 127 arrays/objects.
// Integers within 64 bits stay integers (unsigned when not negative); "-0", fractions,
// exponents and longer integers become doubles.
TextResult<Json> parse_json_strict(std::string_view text);

// How deep arrays and objects may nest in a JSON text that comes from a page or a peer (the
// bridge's request bodies, the desktop window's messages, bodies received from another device).
// Deeper texts are refused before anything is built from them: copying or writing out a value
// recurses once per level, and a page must not be able to run the client out of stack.
inline constexpr std::size_t json_nesting_limit = 256;

// Refuses a text whose arrays and objects nest deeper than `limit`, without parsing it:
// "nesting deeper than 256 levels at line L column C" (the position of the first bracket
// too many). Brackets inside strings do not count. Says nothing about the rest of the syntax.
TextResult<void> check_json_nesting(std::string_view text, std::size_t limit = json_nesting_limit);

// Reads a JSON text from a page or a peer: the nesting check, then the general parser's rules
// (a key given twice keeps its last value). Parse errors come as the parser words them.
TextResult<Json> parse_json_limited(std::string_view text, std::size_t limit = json_nesting_limit);

namespace detail {
struct JsonSpan;
struct JsonLines;
}  // namespace detail

struct JsonMember;

// A value to read, and, when it comes from a JsonDocument, where it stood in the text so a
// refusal can name the line and column. A node only refers to its value: the value (or the
// document) must outlive it.
class JsonNode {
 public:
  explicit JsonNode(const Json& value) : value_(&value) {}

  const Json& json() const { return *value_; }
  bool has_position() const { return span_ != nullptr; }
  bool is_null() const;
  bool is_object() const;
  bool is_array() const;

  // Object members in their stored order; empty for anything but an object.
  std::vector<JsonMember> members() const;
  // Array elements; size() is 0 for anything but an array.
  std::size_t size() const;
  JsonNode element(std::size_t index) const;

  // `message` with the position where a reader reports a fault of this value appended
  // (" at line L column C"): behind a scalar, in front of an array or an object. Without a
  // position, the message alone.
  std::string fault(std::string message) const;
  // `message` positioned behind the value (after a closing bracket).
  std::string fault_after(std::string message) const;
  // `message` positioned at the value's first character (the reader's "peek" position, used for
  // text it did not expect there).
  std::string fault_at_start(std::string message) const;

  // "invalid type: <found>, expected <expected>" at fault().
  std::string invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>" at fault().
  std::string invalid_value(std::string_view expected) const;

 private:
  friend class JsonDocument;
  friend struct JsonMember;
  JsonNode(const Json* value, const detail::JsonSpan* span, const detail::JsonLines* lines)
      : value_(value), span_(span), lines_(lines) {}
  const Json* value_;
  const detail::JsonSpan* span_ = nullptr;
  const detail::JsonLines* lines_ = nullptr;
};

struct JsonMember {
  std::string_view key;
  JsonNode value;
  // `message` positioned right behind the member's key (where a repeated field is reported).
  std::string key_fault(std::string message) const;
};

// A parsed text that remembers the position of every value.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  const Json& root() const;
  JsonNode node() const;
  // Moves the value out; the document's nodes are unusable afterwards.
  Json take();

 private:
  friend TextResult<JsonDocument> parse_json_document(std::string_view text);
  struct Impl;
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// parse_json_strict with positions kept for the record reader.
TextResult<JsonDocument> parse_json_document(std::string_view text);

// ---- Error texts (without position) ----

// How a refusal names the value it found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const Json& value);
std::string json_invalid_type(const Json& found, std::string_view expected);
std::string json_missing_field(std::string_view key);    // "missing field `key`"
std::string json_duplicate_field(std::string_view key);  // "duplicate field `key`"
std::string json_invalid_length(std::size_t length, std::string_view expected);  // "invalid length 2, expected ..."
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or `b`").
std::string json_unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// ---- Reading values into C++ ----
// Each refuses a value of another JSON type with invalid_type and the expectation in quotes:
// "a string", "a boolean", "f64", "u8" ... "i64" (integers out of range: invalid_value; JSON
// numbers with a fraction or exponent: invalid_type "floating point ..."), "a sequence".

using JsonReadResult = TextResult<void>;

JsonReadResult json_read_into(const JsonNode& node, std::string& out);
JsonReadResult json_read_into(const JsonNode& node, bool& out);
JsonReadResult json_read_into(const JsonNode& node, double& out);
JsonReadResult json_read_into(const JsonNode& node, std::uint8_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::uint16_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::uint32_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::uint64_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::int8_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::int16_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::int32_t& out);
JsonReadResult json_read_into(const JsonNode& node, std::int64_t& out);
// Any value, copied.
JsonReadResult json_read_into(const JsonNode& node, Json& out);

// null gives none; anything else is read by `read(node, value)` (a record's own reader).
template <typename T, typename Read>
JsonReadResult json_read_optional(const JsonNode& node, std::optional<T>& out, const Read& read) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto result = read(node, value); !result) return result;
  out = std::move(value);
  return {};
}

// null gives none; anything else is read as T.
template <typename T>
JsonReadResult json_read_into(const JsonNode& node, std::optional<T>& out) {
  return json_read_optional(node, out, [](const JsonNode& inner, T& value) { return json_read_into(inner, value); });
}

// An array, each element read as T; anything else is invalid type "a sequence".
template <typename T>
JsonReadResult json_read_into(const JsonNode& node, std::vector<T>& out) {
  if (!node.is_array()) return std::unexpected(node.invalid_type("a sequence"));
  std::vector<T> items;
  items.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    T value{};
    if (auto read = json_read_into(node.element(i), value); !read) return read;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// ---- Records ----

// One field of a record: the key (the name used in errors), an optional second key that fills the
// same field, whether the record fails without it, and how its value is read.
struct JsonField {
  std::string_view key;
  std::string_view alias = {};
  bool required = false;
  std::function<JsonReadResult(const JsonNode&)> read;
};

// A reader that stores into `out` with json_read_into: {"port", {}, true, json_into(rec.port)}.
template <typename T>
std::function<JsonReadResult(const JsonNode&)> json_into(T& out) {
  return [&out](const JsonNode& node) { return json_read_into(node, out); };
}

struct JsonRecordForm {
  // Also take an array of the field values in table order; a short array leaves the later
  // optional fields alone and fails at the first required one ("invalid length N, expected
  // <expecting> with K elements"); a longer array is refused.
  bool allow_array = false;
  // Visit the members in byte order of their keys (how they stand in a generic parsed value whose
  // objects are sorted maps), so the first fault met is that of the first key in that order.
  bool members_by_key = false;
};

// Reads a record. `expecting` names it in errors ("struct Plan"). Members are visited in order:
// an unknown key is skipped with its value; a field filled twice (by its key or its alias) fails
// with "duplicate field `<key>`"; a field's reader failing fails the record at once. Then the
// required fields that no member filled are checked in table order: the first one fails with
// "missing field `<key>`". Fields without a member keep whatever the caller put in them (their
// defaults). Anything but an object (or an array, when allowed) fails with invalid type
// `expecting`.
JsonReadResult read_json_record(const JsonNode& node, std::string_view expecting, std::span<const JsonField> fields,
                                JsonRecordForm form = {});

}  // namespace pelio
