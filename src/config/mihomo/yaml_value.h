#pragma once
// Reading the generic YAML tree the way the proxy core's configuration files are typed: a plain
// scalar is null, a flag, an integer, a float or a text by the YAML 1.2 core schema; a quoted or
// block scalar is always a text; an explicit core tag (!!str, !!int ...) decides by itself.
//
// A node with a tag of its own (`!custom value`) stands for its inner value: the tree keeps the tag
// on the node, so looking through it is simply reading the node. `has_own_tag` tells the one place
// that must not look through.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/yaml.h"

namespace pelio::yaml {

enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

// How a scalar reads (a collection gives String; ask kind() first).
ScalarType scalar_type(const Node& node);
// The same for a scalar met as the parser's event rather than as a node of the tree.
ScalarType scalar_type(std::string_view text, std::string_view tag, ScalarStyle style);

bool is_null(const Node& node);
bool is_string(const Node& node);  // a scalar that reads as a text

// A scalar that reads as a non-negative integer (decimal with an optional "+", 0x, 0o or 0b);
// none for anything else or beyond 64 bits.
std::optional<std::uint64_t> as_unsigned(const Node& node);
// A scalar that reads as a flag.
std::optional<bool> as_bool(const Node& node);

// A tag that is not one of the core schema's (tag:yaml.org,2002:...): a value that a strict
// reader would take as "tagged" rather than as a plain mapping or text.
bool has_own_tag(const Node& node);

// A decimal 16-bit port with an optional leading "+" ("9090", "+9090"); none for anything else.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The port of an address text "host:port": the text after its last ":" (the whole text when there
// is none), read by parse_port_text.
std::optional<std::uint16_t> port_of_address(std::string_view address);

// A block sequence of the texts, in order.
template <typename Range>
Node text_list(const Range& items) {
  Node list = Node::sequence();
  for (const auto& item : items) list.push_back(Node::string(std::string(item)));
  return list;
}

// ---- Reading typed records ----
// Refusals read "invalid type: <found>, expected <expected> at line L column C", behind the path
// of keys that led there ("dns: enable: ...").

using ReadResult = std::expected<void, std::string>;

// "invalid type: string \"x\", expected a boolean at line 3 column 10".
std::string invalid_type(const Node& found, std::string_view expected);

// Any scalar but null, as its text (the core reads `port: 7890` into a text field as "7890").
ReadResult read_into(const Node& node, std::string& out);
ReadResult read_into(const Node& node, bool& out);
// A sequence of texts.
ReadResult read_into(const Node& node, std::vector<std::string>& out);

// null gives none; anything else is read as T.
template <typename T>
ReadResult read_into(const Node& node, std::optional<T>& out) {
  if (is_null(node)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = read_into(node, value); !read) return read;
  out = std::move(value);
  return {};
}

struct Field {
  std::string_view key;
  bool required = false;
  std::function<ReadResult(const Node&)> read;
};

template <typename T>
std::function<ReadResult(const Node&)> into(T& out) {
  return [&out](const Node& node) { return read_into(node, out); };
}

// Reads a mapping by its field table: keys matched exactly, unknown keys skipped with their
// values, a required field missing (or null) refused as "missing field `key`". Anything but a
// mapping is refused as invalid type `expecting`.
ReadResult read_record(const Node& node, std::string_view expecting, std::span<const Field> fields);

}  // namespace pelio::yaml
