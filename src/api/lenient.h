#pragma once
// Lenient field readers for records written by other people's software (the account panel, the
// remote configuration): some of their numbers and flags arrive as a number, a string of digits,
// a boolean or a word. A record names, per field, which reader it uses; except lenient_bool none
// of them ever refuses well-formed JSON: a value of an unexpected kind gives the reader's
// fallback.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json_strict.h"

namespace pelio {

// An integer within the signed 64-bit range, or a text that spells one (an optional single "+"
// or "-" and digits, nothing else); everything else is 0.
std::int64_t lenient_i64(const Json& value);
// null, and a text that spells no integer, give none; an integer within range gives itself.
std::optional<std::int64_t> lenient_i64_opt(const Json& value);
// Only a JSON integer within the signed 64-bit range; texts, fractions, booleans and larger
// integers give none.
std::optional<std::int64_t> exact_i64(const Json& value);
// A boolean, or an integer of either sign (true when not 0); anything else makes the record
// unreadable: "invalid type: <found>, expected an integer or boolean".
TextResult<bool> lenient_bool(const JsonNode& value);
// true, false; an integer within i64 (true when not 0); a text whose lower-case form is "1",
// "yes" or "true"; everything else false.
bool flexible_bool(const Json& value);
// The texts of an array, in order; anything else gives an empty list.
std::vector<std::string> lenient_string_list(const Json& value);
// A number as a double; a text in decimal floating-point syntax (an optional sign, digits with an
// optional fraction and exponent, or inf, infinity, nan in any case), nothing around it; anything
// else (null, an empty or other text, a boolean, an array, an object) gives none.
std::optional<double> lenient_f64_opt(const Json& value);
// A non-empty array gives its integers (and texts spelling one, as lenient_i64 takes them) in
// order, every other element dropped; an empty array and anything else give none.
std::optional<std::vector<std::int64_t>> lenient_i64_list_opt(const Json& value);

// One member of an answer read on its own: absent, of another kind, or in a value that is no
// object, it is none. The integer as exact_i64 takes it.
std::optional<std::int64_t> exact_i64_member(const Json& object, const char* key);
std::optional<std::string> text_member(const Json& object, const char* key);

// An optional field written back for the cache: its value, or null for none (which the readers
// above read back as none).
Json json_or_null(const std::optional<std::int64_t>& value);
Json json_or_null(const std::optional<double>& value);
Json json_or_null(const std::optional<std::string>& value);

// JsonField readers (see read_json_record) storing through the readers above.
std::function<JsonReadResult(const JsonNode&)> lenient_i64_into(std::int64_t& out);
std::function<JsonReadResult(const JsonNode&)> lenient_i64_opt_into(std::optional<std::int64_t>& out);
std::function<JsonReadResult(const JsonNode&)> lenient_bool_into(bool& out);
std::function<JsonReadResult(const JsonNode&)> flexible_bool_into(bool& out);
std::function<JsonReadResult(const JsonNode&)> lenient_string_list_into(std::vector<std::string>& out);
std::function<JsonReadResult(const JsonNode&)> lenient_f64_opt_into(std::optional<double>& out);
std::function<JsonReadResult(const JsonNode&)> lenient_i64_list_opt_into(std::optional<std::vector<std::int64_t>>& out);

// A nested record that may be null: null gives none, anything else is read by `read(node, record)`
// and its refusal is the outer record's.
template <typename T, typename Read>
std::function<JsonReadResult(const JsonNode&)> optional_record_into(std::optional<T>& out, Read read) {
  return [&out, read](const JsonNode& node) { return json_read_optional(node, out, read); };
}

}  // namespace pelio
