#include "api/lenient.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "utils/unicode_case.h"

namespace pelio {
namespace {

std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// "+7", "-42", "12": an optional sign, one or more ASCII digits, within i64.
std::optional<std::int64_t> integer_text(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate toward the negative side so the minimum value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

std::int64_t lenient_i64(const Json& value) { return lenient_i64_opt(value).value_or(0); }

std::optional<std::int64_t> lenient_i64_opt(const Json& value) {
  if (value.is_string()) return integer_text(value.get_ref<const std::string&>());
  return integer_of(value);
}

std::optional<std::int64_t> exact_i64(const Json& value) { return integer_of(value); }

TextResult<bool> lenient_bool(const JsonNode& node) {
  const auto& value = node.json();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return std::unexpected(node.invalid_type("an integer or boolean"));
}

bool flexible_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (auto number = integer_of(value)) return *number != 0;
  if (value.is_string()) {
    const auto lowered = to_lower_unicode(value.get_ref<const std::string&>());
    return lowered == "1" || lowered == "yes" || lowered == "true";
  }
  return false;
}

std::vector<std::string> lenient_string_list(const Json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const auto& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::function<JsonReadResult(const JsonNode&)> lenient_i64_into(std::int64_t& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_i64(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_i64_opt_into(std::optional<std::int64_t>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_i64_opt(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_bool_into(bool& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    auto value = lenient_bool(node);
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> flexible_bool_into(bool& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = flexible_bool(node.json());
    return {};
  };
}

std::function<JsonReadResult(const JsonNode&)> lenient_string_list_into(std::vector<std::string>& out) {
  return [&out](const JsonNode& node) -> JsonReadResult {
    out = lenient_string_list(node.json());
    return {};
  };
}

}  // namespace pelio
