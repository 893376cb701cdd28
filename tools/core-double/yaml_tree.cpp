/*
 * Reads the first YAML document of a file or string into an ordered JSON tree. A recursive reader
 * pulls libyaml events one at a time: a node consumes the events up to its own end, plain scalars
 * are given a type by their spelling, and finished anchored values are stored for later aliases.
 * Errors travel as exceptions inside the reader and become error text at its boundary, where the
 * parser is also released.
 */
#include "yaml_tree.h"

#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pelio::core_double {
namespace {

using json = nlohmann::ordered_json;

// Empty text is refused, so a bare "0x" or a lone sign is not taken for a number.
bool all_digits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Numbers that do not fit stay strings. The positive limit is 18446744073709551615, the negative
// one -9223372036854775808.
json integer_value(std::string_view digits, int base, bool negative, const std::string& text) {
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise turn a valid number into text.
  errno = 0;
  const std::string d(digits);
  const unsigned long long magnitude = std::strtoull(d.c_str(), nullptr, base);
  if (errno == ERANGE) return text;
  if (negative) {
    if (magnitude > 9223372036854775808ULL) return text;
    // Unsigned subtraction wraps, so even a magnitude of 2^63 is negated without signed overflow;
    // 5 becomes 2^64 - 5, which converts to -5.
    return json(static_cast<long long>(0 - magnitude));
  }
  return json(magnitude);
}

// Types of plain scalars as the YAML core schema reads them.
json plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '-' || body.front() == '+') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign is already stripped, so "-0x1F" is read as 31 and then negated to -31. Without a
  // prefix the base is 10, so "010" gives 10.
  if (body.starts_with("0x") && all_digits(body.substr(2), 16)) return integer_value(body.substr(2), 16, negative, text);
  if (body.starts_with("0o") && all_digits(body.substr(2), 8)) return integer_value(body.substr(2), 8, negative, text);
  if (all_digits(body, 10)) return integer_value(body, 10, negative, text);
  // A float needs a digit and only float characters.
  bool has_digit = false;
  // strtod alone would accept more than this, such as the hexadecimal float "0x1.8p1"; the
  // character check keeps such text a string.
  bool float_chars = true;
  for (const char c : body) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
      float_chars = false;
    }
  }
  if (has_digit && float_chars) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "1e3" gives 1000.0, while "1.2.3" and "2024-01-01" stop
    // early and stay strings.
    if (end != nullptr && *end == '\0') return value;
  }
  return text;
}

constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
constexpr std::string_view merge_tag = "tag:yaml.org,2002:merge";

// libyaml leaves an absent tag or anchor null; mapping that to an empty view lets callers test
// with empty() or compare directly.
std::string_view view_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// libyaml counts lines from 0, messages count from 1.
[[noreturn]] void fail_at(const yaml_mark_t& mark, const std::string& what) {
  throw Failure("yaml: line " + std::to_string(mark.line + 1) + ": " + what);
}

// Builds the first document of a stream from libyaml's events, as the core's own reader (a port
// of libyaml) decodes a configuration: the same scanner, so the same multi-line scalars, line
// breaks and byte-order marks; a key given twice is an error; merge keys (a plain `<<`) take
// the keys of a mapping or of a list of mappings that the mapping does not set itself, the
// earlier ones of a list first.
class TreeReader {
 public:
  explicit TreeReader(yaml_parser_t& parser) : parser_(parser) {}

  json document() {
    for (;;) {
      Event event = next();
      switch (event.value.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT: continue;
        // A stream without a document gives a null tree, not an error.
        case YAML_STREAM_END_EVENT: return nullptr;
        default: {
          json root = node(event);
          // The document must end here; the rest of the stream is not read, as the core does.
          if (Event end = next(); end.value.type != YAML_DOCUMENT_END_EVENT) fail_at(end.value.start_mark, "unexpected event");
          return root;
        }
      }
    }
  }

 private:
  // Owns the memory libyaml allocates for one event. Moving hands over the duty to free it and
  // clears the flag in the source, so it is deleted once; copying is disabled because two owners
  // would free the same pointers.
  struct Event {
    yaml_event_t value{};
    bool filled = false;
    Event() = default;
    Event(Event&& other) noexcept : value(other.value), filled(std::exchange(other.filled, false)) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event& operator=(Event&&) = delete;
    ~Event() {
      if (filled) yaml_event_delete(&value);
    }
  };

  Event next() {
    Event event;
    if (!yaml_parser_parse(&parser_, &event.value)) {
      // The line as the core's reader counts it for a parser's error.
      yaml_mark_t mark = parser_.problem_mark;
      if (mark.line == 0) mark = parser_.context_mark;
      if (mark.line > 0 && parser_.error != YAML_SCANNER_ERROR) --mark.line;
      fail_at(mark, parser_.problem != nullptr ? parser_.problem : "invalid YAML");
    }
    // Set only after a successful parse, so the destructor does not delete an event that was never
    // produced.
    event.filled = true;
    return event;
  }

  void remember(std::string_view anchor, const json& value) {
    if (!anchor.empty()) anchors_[std::string(anchor)] = value;
  }

  // Builds the value that begins at this event, reading further events for a sequence or mapping
  // until its matching end. On return the next event is the one following the value.
  json node(Event& event) {
    switch (event.value.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.value.data.scalar;
        std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // Quoted and block scalars, and those tagged as str, skip typing: 7890 becomes a number,
        // "7890" stays a string.
        const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && view_of(scalar.tag) != str_tag;
        json value = plain ? plain_scalar(text) : json(text);
        remember(view_of(scalar.anchor), value);
        return value;
      }
      case YAML_ALIAS_EVENT: {
        const auto it = anchors_.find(std::string(view_of(event.value.data.alias.anchor)));
        if (it == anchors_.end()) fail_at(event.value.start_mark, "unknown anchor '" + std::string(view_of(event.value.data.alias.anchor)) + "' referenced");
        // Returns a copy, so the aliased value and its source can change independently.
        return it->second;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const std::string anchor(view_of(event.value.data.sequence_start.anchor));
        json list = json::array();
        for (;;) {
          Event item = next();
          if (item.value.type == YAML_SEQUENCE_END_EVENT) break;
          list.push_back(node(item));
        }
        // Stored after the items are read, so an alias inside the list cannot refer to the list
        // itself; it finds an earlier anchor of that name or fails.
        remember(anchor, list);
        return list;
      }
      case YAML_MAPPING_START_EVENT: return mapping(event);
      default: fail_at(event.value.start_mark, "unexpected event");
    }
  }

  // Reads key and value pairs up to the mapping's end, setting its own keys at once and holding
  // merge sources back until the end.
  json mapping(Event& start) {
    const std::string anchor(view_of(start.value.data.mapping_start.anchor));
    json map = json::object();
    std::map<std::string, std::size_t> lines;  // where each key was met, for the error
    std::vector<json> merged;
    for (;;) {
      Event key = next();
      if (key.value.type == YAML_MAPPING_END_EVENT) break;
      if (key.value.type != YAML_SCALAR_EVENT && key.value.type != YAML_ALIAS_EVENT) {
        throw Failure("mapping key is not a scalar");
      }
      bool merge = false;
      std::string name;
      if (key.value.type == YAML_SCALAR_EVENT) {
        const auto& scalar = key.value.data.scalar;
        name.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        const std::string_view tag = view_of(scalar.tag);
        // A quoted "<<" without the merge tag is an ordinary key, and so is one reached through an
        // alias.
        merge = name == "<<" && (tag == merge_tag || (scalar.style == YAML_PLAIN_SCALAR_STYLE && (tag.empty() || tag == "!")));
        // Keys are not typed: the key 1 is stored, and anchored, as the string "1".
        remember(view_of(scalar.anchor), name);
      } else {
        const json aliased = node(key);
        // An alias used as a key must stand for a string; an anchored plain 12 was typed as a
        // number and is refused.
        if (!aliased.is_string()) throw Failure("mapping key is not a scalar");
        name = aliased.get<std::string>();
      }
      const std::size_t line = key.value.start_mark.line + 1;
      if (const auto seen = lines.find(name); seen != lines.end()) {
        fail_at(key.value.start_mark, "mapping key \"" + name + "\" already defined at line " + std::to_string(seen->second));
      }
      // Merge keys are recorded too, so a second "<<" in one mapping is a duplicate; several
      // sources have to be given as a list.
      lines.emplace(name, line);
      Event value = next();
      json read = node(value);
      if (!merge) {
        map[name] = std::move(read);
        continue;
      }
      if (read.is_object()) {
        merged.push_back(std::move(read));
      } else if (read.is_array() && std::ranges::all_of(read, [](const json& item) { return item.is_object(); })) {
        for (auto& item : read) merged.push_back(std::move(item));
      } else {
        fail_at(value.value.start_mark, "map merge requires map or sequence of maps as the value");
      }
    }
    // Applied after the loop so that the mapping's own keys win wherever "<<" stands. With sources
    // {a: 1, b: 2} and {b: 3, c: 4} and an own a: 9, the result is a 9, b 2, c 4.
    for (const json& source : merged) {
      for (const auto& [name, value] : source.items()) {
        if (!map.contains(name)) map[name] = value;
      }
    }
    // Stored after merging, so aliases of this mapping also see the merged keys.
    remember(anchor, map);
    return map;
  }

  yaml_parser_t& parser_;
  std::map<std::string, json> anchors_;
};

std::expected<json, std::string> read_tree(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // The parser keeps a pointer to the text without copying it, so text must outlive the parsing
  // below.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::expected<json, std::string> result;
  try {
    result = TreeReader(parser).document();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  yaml_parser_delete(&parser);
  return result;
}

}  // namespace

// An empty file reads as empty text and gives a null tree; a file that cannot be opened is an
// error.
std::expected<nlohmann::ordered_json, std::string> read_yaml_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return read_tree(text.str());
}

std::expected<nlohmann::ordered_json, std::string> read_yaml_text(const std::string& text) { return read_tree(text); }

}  // namespace pelio::core_double
