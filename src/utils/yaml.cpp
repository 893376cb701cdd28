#include "utils/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <unordered_set>

namespace pelio::yaml {

// ---------------------------------------------------------------------------------------------
// Node

struct Node::Extra {
  std::string tag;
  std::vector<Node> items;
  std::vector<Entry> entries;
};

namespace {
const std::string no_tag;
const std::vector<Node> no_items;
const std::vector<Node::Entry> no_entries;
constexpr std::size_t mark_limit = UINT32_MAX;
}  // namespace

Node::Node() noexcept = default;

Node::Node(const Node& other)
    : kind_(other.kind_),
      style_(other.style_),
      flow_(other.flow_),
      line_(other.line_),
      column_(other.column_),
      text_(other.text_),
      extra_(other.extra_ ? std::make_unique<Extra>(*other.extra_) : nullptr) {}

Node::Node(Node&& other) noexcept = default;

Node& Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

Node& Node::operator=(Node&& other) noexcept = default;

Node::~Node() = default;

Node::Extra& Node::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

void Node::set_mark(Mark mark) {
  line_ = static_cast<std::uint32_t>(std::min(mark.line, mark_limit));
  column_ = static_cast<std::uint32_t>(std::min(mark.column, mark_limit));
}

const std::string& Node::tag() const { return extra_ ? extra_->tag : no_tag; }

void Node::set_tag(std::string tag) {
  if (tag.empty() && !extra_) return;
  extra().tag = std::move(tag);
}

const std::vector<Node>& Node::items() const { return extra_ ? extra_->items : no_items; }
std::vector<Node>& Node::items() { return extra().items; }
const std::vector<Node::Entry>& Node::entries() const { return extra_ ? extra_->entries : no_entries; }
std::vector<Node::Entry>& Node::entries() { return extra().entries; }

Node Node::scalar(std::string text, ScalarStyle style) {
  Node node;
  node.text_ = std::move(text);
  node.style_ = style;
  return node;
}

Node Node::string(std::string text) { return scalar(std::move(text), ScalarStyle::Any); }

Node Node::plain(std::string text) { return scalar(std::move(text), ScalarStyle::Plain); }

Node Node::sequence(bool flow) {
  Node node;
  node.kind_ = Kind::Sequence;
  node.flow_ = flow;
  return node;
}

Node Node::mapping(bool flow) {
  Node node;
  node.kind_ = Kind::Mapping;
  node.flow_ = flow;
  return node;
}

namespace {
template <typename Entries>
auto find_entry(Entries& entries, std::string_view key) {
  return std::find_if(entries.begin(), entries.end(),
                      [key](const auto& entry) { return entry.first.is_scalar() && entry.first.text() == key; });
}
}  // namespace

const Node* Node::find(std::string_view key) const {
  const auto& all = entries();
  auto it = find_entry(all, key);
  return it == all.end() ? nullptr : &it->second;
}

Node* Node::find(std::string_view key) {
  if (!extra_) return nullptr;
  auto it = find_entry(extra_->entries, key);
  return it == extra_->entries.end() ? nullptr : &it->second;
}

Node& Node::set(std::string_view key, Node value) {
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& all = entries();
  all.emplace_back(Node::string(std::string(key)), std::move(value));
  return all.back().second;
}

bool Node::swap_remove(std::string_view key) {
  if (!extra_) return false;
  auto& all = extra_->entries;
  auto it = find_entry(all, key);
  if (it == all.end()) return false;
  if (std::next(it) != all.end()) *it = std::move(all.back());
  all.pop_back();
  return true;
}

bool Node::shift_remove(std::string_view key) {
  if (!extra_) return false;
  auto& all = extra_->entries;
  auto it = find_entry(all, key);
  if (it == all.end()) return false;
  all.erase(it);
  return true;
}

std::string Error::text() const {
  if (!mark.known()) return message;
  return message + " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

Mark to_mark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  bool filled = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (filled) yaml_event_delete(&event);
    filled = false;
  }
};

// Builds the tree from the parser's events. The children of every open collection wait on one
// shared stack and move into a vector of their exact size when the collection ends, so a
// collection costs one allocation instead of one per doubling of its size.
class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseOptions& options) : options_(options) {}

  std::optional<Error> scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    if (auto error = count(1, event.start_mark)) return error;
    Node node = Node::scalar(std::string(reinterpret_cast<const char*>(data.value), data.length), to_style(data.style));
    node.set_mark(to_mark(event.start_mark));
    if (data.tag != nullptr) node.set_tag(text_of(data.tag));
    return finish(std::move(node), data.anchor, 1);
  }

  std::optional<Error> start(const yaml_event_t& event, bool mapping) {
    if (frames_.size() >= options_.max_depth) {
      return Error{"nesting deeper than " + std::to_string(options_.max_depth) + " levels", to_mark(event.start_mark)};
    }
    if (auto error = count(1, event.start_mark)) return error;
    Frame frame;
    const yaml_char_t* tag = nullptr;
    if (mapping) {
      frame.node = Node::mapping(event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
      frame.anchor = text_of(event.data.mapping_start.anchor);
      tag = event.data.mapping_start.tag;
    } else {
      frame.node = Node::sequence(event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
      frame.anchor = text_of(event.data.sequence_start.anchor);
      tag = event.data.sequence_start.tag;
    }
    if (tag != nullptr) frame.node.set_tag(text_of(tag));
    frame.node.set_mark(to_mark(event.start_mark));
    frame.nodes_before = nodes_ - 1;
    frame.first_child = children_.size();
    frames_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<Error> end() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    const auto first = children_.begin() + static_cast<std::ptrdiff_t>(frame.first_child);
    const std::size_t count = children_.size() - frame.first_child;
    if (frame.node.is_mapping()) {
      auto& entries = frame.node.entries();
      entries.reserve(count / 2);
      for (auto it = first; it != children_.end(); it += 2) entries.emplace_back(std::move(*it), std::move(*(it + 1)));
    } else {
      auto& items = frame.node.items();
      items.reserve(count);
      std::move(first, children_.end(), std::back_inserter(items));
    }
    children_.erase(first, children_.end());
    const std::string anchor = std::move(frame.anchor);
    return finish(std::move(frame.node), anchor.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(anchor.c_str()),
                  nodes_ - frame.nodes_before);
  }

  std::optional<Error> alias(const yaml_event_t& event) {
    const std::string name = text_of(event.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return Error{"unknown anchor `" + name + "`", to_mark(event.start_mark)};
    alias_nodes_ += it->second.nodes;
    if (alias_nodes_ > options_.max_alias_nodes) {
      return Error{"document has more than " + std::to_string(options_.max_alias_nodes) + " nodes from aliases",
                   to_mark(event.start_mark)};
    }
    if (auto error = count(it->second.nodes, event.start_mark)) return error;
    Node copy = it->second.node;
    copy.set_mark(to_mark(event.start_mark));
    return finish(std::move(copy), nullptr, it->second.nodes);
  }

  std::optional<Node> take_root() { return std::move(root_); }

 private:
  // Up to this many keys a mapping is checked for a repeated key by comparing with the keys
  // before; larger ones get a set of their keys.
  static constexpr std::size_t linear_key_check = 16;

  struct Frame {
    Node node;
    std::size_t first_child = 0;  // where its children begin on the stack
    std::unique_ptr<std::unordered_set<std::string>> keys;  // large mappings only
    std::string anchor;
    std::size_t nodes_before = 0;
  };
  struct Anchored {
    Node node;
    std::size_t nodes = 0;
  };

  std::optional<Error> count(std::size_t nodes, const yaml_mark_t& mark) {
    nodes_ += nodes;
    if (nodes_ > options_.max_nodes) {
      return Error{"document has more than " + std::to_string(options_.max_nodes) + " nodes", to_mark(mark)};
    }
    return std::nullopt;
  }

  // True when `key` is the key of an earlier entry of the mapping being read.
  bool repeated_key(Frame& frame, const std::string& key) {
    const std::size_t keys_before = (children_.size() - frame.first_child) / 2;
    if (!frame.keys && keys_before < linear_key_check) {
      for (std::size_t i = frame.first_child; i < children_.size(); i += 2) {
        if (children_[i].is_scalar() && children_[i].text() == key) return true;
      }
      return false;
    }
    if (!frame.keys) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (std::size_t i = frame.first_child; i < children_.size(); i += 2) {
        if (children_[i].is_scalar()) frame.keys->insert(children_[i].text());
      }
    }
    return !frame.keys->insert(key).second;
  }

  // A node is complete: remember its anchor and put it where it belongs.
  std::optional<Error> finish(Node node, const yaml_char_t* anchor, std::size_t nodes) {
    if (anchor != nullptr && *anchor != 0) anchors_[text_of(anchor)] = Anchored{node, nodes};
    if (frames_.empty()) {
      root_ = std::move(node);
      return std::nullopt;
    }
    Frame& parent = frames_.back();
    // A mapping's children alternate key, value: an even count before this one makes it a key.
    const bool is_key = parent.node.is_mapping() && (children_.size() - parent.first_child) % 2 == 0;
    if (is_key && node.is_scalar() && !options_.allow_duplicate_keys && repeated_key(parent, node.text())) {
      return Error{"duplicate key `" + node.text() + "`", node.mark()};
    }
    children_.push_back(std::move(node));
    return std::nullopt;
  }

  const ParseOptions& options_;
  std::vector<Frame> frames_;
  std::vector<Node> children_;  // the children of every open collection, innermost last
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::optional<Node> root_;
  std::size_t nodes_ = 0;
  std::size_t alias_nodes_ = 0;
};

Error parser_error(const yaml_parser_t& parser) {
  std::string message = parser.problem ? parser.problem : "invalid YAML";
  if (parser.context) message += std::string(" (") + parser.context + ")";
  return Error{std::move(message), to_mark(parser.problem_mark)};
}

}  // namespace

std::expected<std::optional<Node>, Error> parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(Error{"document larger than " + std::to_string(options.max_bytes) + " bytes", {}});
  }
  ParserHandle handle;
  yaml_parser_set_input_string(&handle.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder(options);
  int documents = 0;
  EventHandle current;
  for (;;) {
    current.reset();
    if (!yaml_parser_parse(&handle.parser, &current.event)) return std::unexpected(parser_error(handle.parser));
    current.filled = true;
    const yaml_event_t& event = current.event;
    std::optional<Error> error;
    switch (event.type) {
      case YAML_STREAM_END_EVENT: return builder.take_root();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) error = Error{"more than one document", to_mark(event.start_mark)};
        break;
      case YAML_SCALAR_EVENT: error = builder.scalar(event); break;
      case YAML_SEQUENCE_START_EVENT: error = builder.start(event, false); break;
      case YAML_MAPPING_START_EVENT: error = builder.start(event, true); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: error = builder.end(); break;
      case YAML_ALIAS_EVENT: error = builder.alias(event); break;
      default: break;
    }
    if (error) return std::unexpected(std::move(*error));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

bool plain_text_is_ambiguous(std::string_view text) {
  if (text.empty()) return true;
  // The spellings of null, flags, integers and floats of YAML 1.2's core schema together with
  // those that YAML 1.1 readers still in use accept (yes/no/on/off, 0755, 1_000, 12:30; not the
  // single letters y and n, which none of them takes as a flag); and the merge key.
  static const std::regex pattern(
      "~|null|Null|NULL"
      "|yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*(:[0-5]?[0-9])*)"
      "|[-+]?([0-9][0-9_]*(:[0-5]?[0-9])*\\.[0-9_]*|\\.[0-9][0-9_]*)([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(text.begin(), text.end(), pattern);
}

namespace {

int write_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_scalar_style_t emit_style(const Node& node) {
  switch (node.style()) {
    case ScalarStyle::Any:
      if (node.text().find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
      if (plain_text_is_ambiguous(node.text())) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
      return YAML_ANY_SCALAR_STYLE;
    case ScalarStyle::Plain: return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::SingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::DoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::Literal: return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::Folded: return YAML_FOLDED_SCALAR_STYLE;
  }
  return YAML_ANY_SCALAR_STYLE;
}

class Writer {
 public:
  Writer() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, write_to_string, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Writer() { yaml_emitter_delete(&emitter_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::expected<std::string, std::string> document(const Node& root) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (!send(event)) return fail();
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!send(event)) return fail();
    if (!node(root)) return fail();
    yaml_document_end_event_initialize(&event, 1);
    if (!send(event)) return fail();
    yaml_stream_end_event_initialize(&event);
    if (!send(event) || !yaml_emitter_flush(&emitter_)) return fail();
    return std::move(out_);
  }

 private:
  bool send(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  std::unexpected<std::string> fail() const {
    if (emitter_.problem) return std::unexpected(std::string(emitter_.problem));
    return std::unexpected(error_.empty() ? std::string("cannot write YAML") : error_);
  }

  static yaml_char_t* tag_of(const Node& node) {
    return node.tag().empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(node.tag().c_str()));
  }

  bool node(const Node& value) {
    yaml_event_t event;
    const int implicit = value.tag().empty() ? 1 : 0;
    switch (value.kind()) {
      case Node::Kind::Scalar: {
        if (!yaml_scalar_event_initialize(&event, nullptr, tag_of(value),
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.text().data())),
                                          static_cast<int>(value.text().size()), implicit, implicit,
                                          emit_style(value))) {
          error_ = "text is not valid UTF-8";
          return false;
        }
        return send(event);
      }
      case Node::Kind::Sequence: {
        const auto style = value.flow() || value.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
        if (!yaml_sequence_start_event_initialize(&event, nullptr, tag_of(value), implicit, style)) return false;
        if (!send(event)) return false;
        for (const Node& item : value.items()) {
          if (!node(item)) return false;
        }
        yaml_sequence_end_event_initialize(&event);
        return send(event);
      }
      case Node::Kind::Mapping: {
        const auto style = value.flow() || value.entries().empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
        if (!yaml_mapping_start_event_initialize(&event, nullptr, tag_of(value), implicit, style)) return false;
        if (!send(event)) return false;
        for (const auto& [key, item] : value.entries()) {
          if (!node(key) || !node(item)) return false;
        }
        yaml_mapping_end_event_initialize(&event);
        return send(event);
      }
    }
    return false;
  }

  yaml_emitter_t emitter_;
  std::string out_;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> emit(const Node& root) {
  Writer writer;
  return writer.document(root);
}

}  // namespace pelio::yaml
