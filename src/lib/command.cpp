/*
 * Checks a call's arguments against the types its command declares, words the refusals, and
 * carries two special kinds of answer through the ordinary result type. Refusals are built in
 * layers: mismatch finds the reason, and check_command_args wraps it with the key and the command
 * name. The special answers travel as marked text: reject_value puts a mark in front and
 * json_text_answer puts one behind, and the matching take function removes it. Each pair must
 * agree on its mark and on the end where it sits.
 */
#include "lib/command.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace pelio {
namespace {

// A rejection text never begins with this byte (a record separator) otherwise.
constexpr std::string_view json_rejection_mark = "\x1ejson:";
// Ends the text a handler wrote itself. The byte 0xFF never occurs in UTF-8, and the dispatcher
// refuses to write a string value that is not UTF-8, so no other answer carries this ending.
constexpr std::string_view json_text_mark = "\xff\x1ejson-text";

// Scalars are shown with their content and containers only by kind, so a large array or map does
// not end up in the refusal text.
std::string describe(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string_view expected_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::I32: return "i32";
    case ArgType::I64: return "i64";
    case ArgType::U8: return "u8";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::F64: return "f64";
    case ArgType::Object: return "a map";
    case ArgType::Array: return "a sequence";
    case ArgType::StringArray: return "a sequence of strings";
    case ArgType::Any: return "any value";
  }
  return "a value";
}

// The unsigned test comes first because is_number_integer is also true for unsigned values. That
// branch compares with hi alone, which is enough while callers pass a lo of zero or less. For U8,
// 256 fails against hi and -1 fails against lo; a float such as 5.0 is refused whatever its value.
bool fits_integer(const Json& v, long double lo, long double hi) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>()) <= hi;
  if (v.is_number_integer()) {
    const auto n = static_cast<long double>(v.get<std::int64_t>());
    return n >= lo && n <= hi;
  }
  return false;
}

// Empty when the value fits, else the reason.
std::string mismatch(ArgType type, const Json& v) {
  bool ok = false;
  switch (type) {
    case ArgType::String: ok = v.is_string(); break;
    case ArgType::Bool: ok = v.is_boolean(); break;
    case ArgType::I32: ok = fits_integer(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()); break;
    case ArgType::I64: ok = fits_integer(v, static_cast<long double>(std::numeric_limits<std::int64_t>::min()), static_cast<long double>(std::numeric_limits<std::int64_t>::max())); break;
    case ArgType::U8: ok = fits_integer(v, 0, 255); break;
    case ArgType::U16: ok = fits_integer(v, 0, 65535); break;
    case ArgType::U32: ok = fits_integer(v, 0, 4294967295.0L); break;
    // The sign decides here without a range comparison: a value stored as signed passes when it is
    // zero or more, and -1 is refused.
    case ArgType::U64: ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); break;
    // Integers count as numbers too, so 3 is accepted where an f64 is declared.
    case ArgType::F64: ok = v.is_number(); break;
    case ArgType::Object: ok = v.is_object(); break;
    case ArgType::Array: ok = v.is_array(); break;
    case ArgType::StringArray:
      // An empty array passes. The first element that is not a string is reported by itself, while
      // a value that is no array falls through to the general text below.
      ok = v.is_array();
      if (ok) {
        for (const auto& item : v) {
          if (!item.is_string()) return "invalid type: " + describe(item) + ", expected a string";
        }
      }
      break;
    case ArgType::Any: ok = true; break;
  }
  if (ok) return {};
  // Separates a number out of range from a value of the wrong kind. For U8, 300 gives "invalid
  // value: integer `300`, expected u8", but 3.5 gives "invalid type: floating point `3.5`,
  // expected u8".
  const bool integer_type = type == ArgType::I32 || type == ArgType::I64 || type == ArgType::U8 ||
                            type == ArgType::U16 || type == ArgType::U32 || type == ArgType::U64;
  if (integer_type && v.is_number_integer()) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected_name(type));
  }
  return "invalid type: " + describe(v) + ", expected " + std::string(expected_name(type));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Walks the declaration in its own order and stops at the first misfit. Keys that are not declared
// are ignored. When args is no object every key counts as missing, so only a command without
// required arguments accepts it.
std::expected<void, std::string> check_command_args(const CommandEntry& entry, const Json& args) {
  for (const ArgSpec& arg : entry.args) {
    const std::string key(arg.key);
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) value = &*it;
    }
    // Null counts as missing, except for Any, where null is a value like others.
    if (value == nullptr || (value->is_null() && arg.type != ArgType::Any)) {
      if (arg.optional) continue;
      return std::unexpected(invalid_args_text(
          key, entry.name, "command " + std::string(entry.name) + " missing required key " + key));
    }
    if (auto reason = mismatch(arg.type, *value); !reason.empty()) {
      return std::unexpected(invalid_args_text(key, entry.name, reason));
    }
  }
  return {};
}

// Invalid UTF-8 is replaced while writing instead of raising an exception, so an error record that
// quotes foreign bytes can still be delivered.
std::unexpected<std::string> reject_value(const Json& value) {
  return std::unexpected(std::string(json_rejection_mark) + value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Leaves the text untouched when it has no mark. The mark is gone after the first call, so the
// caller must keep the result.
bool take_json_rejection(std::string& text) {
  if (!text.starts_with(json_rejection_mark)) return false;
  text.erase(0, json_rejection_mark.size());
  return true;
}

// With the mark at the end, taking it off later only shortens the string; a mark in front would
// mean shifting the whole of a large text.
Json json_text_answer(std::string text) {
  text += json_text_mark;
  return Json(std::move(text));
}

// On success the string is moved out, so value must not be used as the answer afterwards.
// Otherwise both parameters stay as they were.
bool take_json_text_answer(Json& value, std::string& text) {
  if (!value.is_string()) return false;
  auto& marked = value.get_ref<std::string&>();
  if (!marked.ends_with(json_text_mark)) return false;
  marked.resize(marked.size() - json_text_mark.size());
  text = std::move(marked);
  return true;
}

}  // namespace pelio
