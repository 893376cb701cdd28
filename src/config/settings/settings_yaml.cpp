/*
 * Turns the settings record into YAML text and back by visiting the record's fields in both
 * directions. On reading, the parsed tree goes through Reader, whose overloads recurse by field
 * type and stop at the first error, which is kept with the path of keys leading to it. On writing,
 * the to_node overloads build a tree that yaml::emit turns into text. Beyond type and integer
 * width, neither direction judges the values.
 */
#include "config/settings/settings_yaml.h"

#include <limits>
#include <optional>

#include "utils/yaml.h"
#include "utils/yaml_scalar.h"

namespace pelio {
namespace {

using yaml::IntegerText;
using yaml::Node;
using yaml::integer_text;

constexpr std::string_view tag_bool = "tag:yaml.org,2002:bool";
constexpr std::string_view tag_int = "tag:yaml.org,2002:int";
constexpr std::string_view tag_null = "tag:yaml.org,2002:null";

// A plain scalar that the settings rules may type: no tag, or the tag of the wanted type.
bool typed_plain(const Node& node, std::string_view tag) {
  // A quoted "7890" is not plain, so it is refused where a number is wanted.
  return node.is_plain() && (node.tag().empty() || node.tag() == tag);
}

std::string describe(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "map";
    case Node::Kind::Scalar: break;
  }
  if (node.is_plain() && node.tag().empty()) {
    if (node.text().empty()) return "empty value";
    if (yaml::is_null_text(node.text())) return "null";
    // Tests whether the text is a flag at all, not its value, so `false` is described as a boolean
    // too.
    if (yaml::flag_text(node.text())) return "boolean `" + node.text() + "`";
    if (integer_text(node.text())) return "integer `" + node.text() + "`";
  }
  // Quoted and tagged scalars end here whatever their text looks like.
  return "string \"" + node.text() + "\"";
}

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "i32";
}

class Reader {
 public:
  std::optional<std::string> error;

  void read(const Node& node, std::string& out) {
    // Any scalar is taken by its text, without a look at quoting or tag: an unquoted 123 becomes
    // "123".
    if (!node.is_scalar()) return type_error(node, "a string");
    out = node.text();
  }

  void read(const Node& node, bool& out) {
    std::optional<bool> value;
    if (typed_plain(node, tag_bool)) value = yaml::flag_text(node.text());
    if (!value) return type_error(node, "a boolean");
    out = *value;
  }

  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void read(const Node& node, T& out) {
    std::optional<IntegerText> value;
    if (typed_plain(node, tag_int)) value = integer_text(node.text());
    if (!value) return type_error(node, integer_name<T>());
    // The sign is held apart from the magnitude, so each side has its own limit. For i32 the
    // negative limit is 2147483648, one more than the positive; for unsigned types it is 0, so -1
    // is refused. For u8, 300 exceeds 255 and is refused.
    const bool fits = !value->overflow &&
                      (value->negative
                           ? value->magnitude <= static_cast<std::uint64_t>(-static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                           : value->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    if (!fits) return fail(node, "invalid value: integer `" + node.text() + "`, expected " + std::string(integer_name<T>()));
    // Negated in 64 bits, because 2147483648 does not fit an i32 before its sign is applied.
    out = value->negative ? static_cast<T>(-static_cast<std::int64_t>(value->magnitude)) : static_cast<T>(value->magnitude);
  }

  void read(const Node& node, std::optional<std::int32_t>& out) {
    if (node.is_empty_value() || (typed_plain(node, tag_null) && yaml::is_null_text(node.text()))) {
      out.reset();
      return;
    }
    std::int32_t value = 0;
    read(node, value);
    // The inner read reports through `error` alone; without this test a refused value would be
    // stored as 0.
    if (!error) out = value;
  }

  void read(const Node& node, std::vector<std::string>& out) {
    if (node.is_empty_value()) {
      out.clear();
      return;
    }
    if (!node.is_sequence()) return type_error(node, "a sequence");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < node.items().size() && !error; ++i) {
      // The item's index becomes a path step. It is popped even after a failure, which is harmless
      // since fail has already built the message.
      path_.push_back(std::to_string(i));
      read(node.items()[i], items.emplace_back());
      path_.pop_back();
    }
    if (!error) out = std::move(items);
  }

  template <typename Record>
    requires is_settings_record_v<Record>
  void read(const Node& node, Record& out) {
    if (node.is_empty_value()) {
      out = Record{};
      return;
    }
    if (!node.is_mapping()) return type_error(node, "struct " + std::string(RecordName<Record>::value));
    // Starts from the defaults, so keys missing from the mapping keep them.
    Record record;
    for (const auto& [key, value] : node.entries()) {
      if (!key.is_scalar()) continue;
      visit_fields(
          [&](std::string_view name, auto& field) {
            // A key that matches no field name falls through every visit and is ignored.
            if (error || name != key.text()) return;
            path_.emplace_back(name);
            read(value, field);
            path_.pop_back();
          },
          record);
      if (error) return;
    }
    // Assigned only after every entry was read, so a failure leaves the caller's record untouched.
    out = std::move(record);
  }

 private:
  void type_error(const Node& node, std::string_view expected) {
    fail(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
  }

  void fail(const Node& node, std::string message) {
    std::string where;
    // Steps are joined by dots: a mapping found as the third item of `bypass_list` under `proxy`
    // is reported behind "proxy.bypass_list.2: ".
    for (const auto& step : path_) where += (where.empty() ? "" : ".") + step;
    yaml::Error located{where.empty() ? std::move(message) : where + ": " + message, node.mark()};
    error = located.text();
  }

  std::vector<std::string> path_;
};

Node to_node(const std::string& value) { return Node::string(value); }
Node to_node(bool value) { return Node::boolean(value); }
Node to_node(std::uint8_t value) { return Node::unsigned_integer(value); }
Node to_node(std::uint16_t value) { return Node::unsigned_integer(value); }
Node to_node(std::uint32_t value) { return Node::unsigned_integer(value); }
// An absent value is written as null, which the optional reader above turns back into absent.
Node to_node(const std::optional<std::int32_t>& value) { return value ? Node::integer(*value) : Node::null(); }

Node to_node(const std::vector<std::string>& values) {
  Node list = Node::sequence();
  for (const auto& value : values) list.push_back(Node::string(value));
  return list;
}

// The overloads for plain and standard types must stay declared above this template:
// argument-dependent lookup would not find them here for a bool or a std::string.
template <typename Record>
  requires is_settings_record_v<Record>
Node to_node(const Record& record) {
  Node mapping = Node::mapping();
  visit_fields([&](std::string_view name, const auto& field) { mapping.set(name, to_node(field)); }, record);
  return mapping;
}

}  // namespace

TextResult<UserSettings> read_user_settings_yaml(std::string_view text) {
  auto parsed = yaml::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  UserSettings settings;
  // Text without a document gives the defaults, not an error.
  if (!parsed->has_value()) return settings;
  Reader reader;
  reader.read(**parsed, settings);
  if (reader.error) return std::unexpected(std::move(*reader.error));
  return settings;
}

TextResult<std::string> write_user_settings_yaml(const UserSettings& settings) {
  return yaml::emit(to_node(settings));
}

}  // namespace pelio
