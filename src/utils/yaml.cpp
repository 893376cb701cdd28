/*
 * Turns YAML text into events or a tree, and a tree back into text, with libyaml doing the
 * scanning and emitting. Reading is one loop in read_events: it pulls a libyaml event, check()
 * routes it to the Checker, and the Checker applies the limits before handing an Event to the
 * handler. parse() is the same loop with a TreeBuilder as handler. Checker and TreeBuilder keep
 * separate frame stacks and anchor tables, which stay in step because both follow the same starts
 * and ends. Writing goes the other way: emit() walks the tree and feeds libyaml's emitter, which
 * appends to a string.
 */
#include "utils/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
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
// The const accessors return these when a node has no Extra, so reading a plain scalar allocates
// nothing.
const std::string no_tag;
const std::vector<Node> no_items;
const std::vector<Node::Entry> no_entries;
constexpr std::size_t mark_limit = UINT32_MAX;
}  // namespace

// The special members are defined here and not in the header because unique_ptr<Extra> can be
// destroyed only where Extra is complete.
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
  // The copy is finished before the old content is released, so a copy that throws leaves this
  // node as it was, and `other` may sit inside this node's own tree.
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
  // Clamps instead of wrapping, so a position past the limit does not turn into a small wrong
  // number.
  line_ = static_cast<std::uint32_t>(std::min(mark.line, mark_limit));
  column_ = static_cast<std::uint32_t>(std::min(mark.column, mark_limit));
}

const std::string& Node::tag() const { return extra_ ? extra_->tag : no_tag; }

void Node::set_tag(std::string tag) {
  if (tag.empty() && !extra_) return;
  extra().tag = std::move(tag);
}

const std::vector<Node>& Node::items() const { return extra_ ? extra_->items : no_items; }
// Creates the Extra on first use, so even a read through a non-const node can allocate. The
// non-const find() and the two removals test extra_ first and avoid that.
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
  // A linear scan. Keys that are themselves collections are passed over, and with a repeated key
  // the first entry wins.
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

// The returned reference points into the entry vector, so adding or removing entries later can
// leave it dangling. A replaced value keeps the old key node, with its style and mark.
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
  // Skipped when the entry is already the last one, which would be moved onto itself. Removing a
  // from a, b, c leaves c, b.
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

// Ties the libyaml parser to a scope, so the returns in read_events need no cleanup. Copying is
// off because two copies would delete the same buffers.
struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// Holds one event at a time. `filled` is set after a successful parse and cleared by reset(), so
// an event is not freed twice and a failed parse leaves nothing to free.
struct EventHandle {
  yaml_event_t event{};
  bool filled = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (filled) yaml_event_delete(&event);
    filled = false;
  }
};

// Makes the checks of a parse on the parser's events and hands on those that pass: the node
// counts (every alias use counted again, and the copies aliases add counted on their own), the
// nesting depth and repeated keys. It keeps no tree: the keys of the mappings still open, and for
// each anchor its node count and, for a scalar, its text (an alias can be a key).
class Checker {
 public:
  Checker(const ParseOptions& options, EventHandler& handler) : options_(options), handler_(handler) {}

  bool stopped() const { return stopped_; }

  std::optional<Error> scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    const Mark mark = to_mark(event.start_mark);
    if (auto error = count(1, mark)) return error;
    const std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
    const std::string_view anchor = view_of(data.anchor);
    // The text is copied because the event's memory goes with the next reset(). A later anchor of
    // the same name replaces this one.
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{1, true, std::string(text)};
    if (auto error = scalar_key(text, mark)) return error;
    Event out;
    out.type = Event::Type::Scalar;
    out.style = to_style(data.style);
    out.text = text;
    out.tag = view_of(data.tag);
    out.anchor = anchor;
    out.mark = mark;
    return hand_on(out, true);
  }

  std::optional<Error> start(const yaml_event_t& event, bool mapping) {
    const Mark mark = to_mark(event.start_mark);
    // frames_ holds the collections already open: with max_depth 256 the 256th level is accepted
    // and the next start is refused.
    if (frames_.size() >= options_.max_depth) {
      return Error{"nesting deeper than " + std::to_string(options_.max_depth) + " levels", mark};
    }
    if (auto error = count(1, mark)) return error;
    Event out;
    out.mark = mark;
    if (mapping) {
      out.type = Event::Type::MappingStart;
      out.flow = event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      out.tag = view_of(event.data.mapping_start.tag);
      out.anchor = view_of(event.data.mapping_start.anchor);
    } else {
      out.type = Event::Type::SequenceStart;
      out.flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      out.tag = view_of(event.data.sequence_start.tag);
      out.anchor = view_of(event.data.sequence_start.anchor);
    }
    Frame frame;
    frame.mapping = mapping;
    frame.anchor = out.anchor;
    // count() has already added the collection itself, so one is taken off to include it in the
    // anchor's total. If `&a [1, 2]` takes nodes_ from 4 to 5, this is 4, and end() finds 7 - 4 =
    // 3 nodes.
    frame.nodes_before = nodes_ - 1;
    frame.first_key = keys_.size();
    frame.first_key_byte = key_bytes_.size();
    frames_.push_back(std::move(frame));
    return hand_on(out, false);
  }

  std::optional<Error> end(const yaml_event_t& event) {
    Frame& frame = frames_.back();
    // The anchor becomes known only once its collection is closed, so an alias inside that
    // collection finds no such anchor, or an earlier one of the same name, and cannot form a
    // cycle.
    if (!frame.anchor.empty()) anchors_[std::move(frame.anchor)] = Anchored{nodes_ - frame.nodes_before, false, {}};
    // Cuts off this mapping's keys, which puts the enclosing mapping's keys at the end of keys_
    // again, where repeated_key() expects them.
    keys_.resize(frame.first_key);
    key_bytes_.resize(frame.first_key_byte);
    // Popped before hand_on(), so that the finished collection counts as a child of the one around
    // it.
    frames_.pop_back();
    Event out;
    out.type = Event::Type::End;
    out.mark = to_mark(event.start_mark);
    return hand_on(out, true);
  }

  std::optional<Error> alias(const yaml_event_t& event) {
    const Mark mark = to_mark(event.start_mark);
    const std::string_view name = view_of(event.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return Error{"unknown anchor `" + std::string(name) + "`", mark};
    // An alias costs as many nodes as its copy would have. With `&a [1, 2]` worth 3, `&b [*a, *a]`
    // is worth 1 + 3 + 3 = 7, so nested aliases raise the count without any copy being made here.
    alias_nodes_ += it->second.nodes;
    if (alias_nodes_ > options_.max_alias_nodes) {
      return Error{"document has more than " + std::to_string(options_.max_alias_nodes) + " nodes from aliases", mark};
    }
    if (auto error = count(it->second.nodes, mark)) return error;
    // An alias of a collection skips the key check, just as a collection written out as a key
    // does.
    if (it->second.scalar) {
      if (auto error = scalar_key(it->second.text, mark)) return error;
    }
    Event out;
    out.type = Event::Type::Alias;
    out.text = name;
    out.mark = mark;
    return hand_on(out, true);
  }

 private:
  // Up to this many keys a mapping is checked for a repeated key by comparing with the keys
  // before; larger ones get a set of their keys.
  static constexpr std::size_t linear_key_check = 16;

  // One open collection. first_key and first_key_byte are the lengths of the shared arrays when it
  // opened, and end() cuts the arrays back to them.
  struct Frame {
    bool mapping = false;
    std::size_t children = 0;
    std::size_t nodes_before = 0;
    // Its keys while it has few: from these on in keys_, their texts from this byte of key_bytes_.
    std::size_t first_key = 0;
    std::size_t first_key_byte = 0;
    std::unique_ptr<std::unordered_set<std::string>> key_set;  // large mappings only
    std::string anchor;
  };
  struct Anchored {
    std::size_t nodes = 0;
    bool scalar = false;
    std::string text;  // scalars
  };

  static std::string_view view_of(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
  }

  std::optional<Error> count(std::size_t nodes, const Mark& mark) {
    // Added before the comparison, so exactly max_nodes nodes pass and one more fails.
    nodes_ += nodes;
    if (nodes_ > options_.max_nodes) {
      return Error{"document has more than " + std::to_string(options_.max_nodes) + " nodes", mark};
    }
    return std::nullopt;
  }

  // A scalar has been read where a mapping expects a key: a key there before is an error.
  std::optional<Error> scalar_key(std::string_view key, const Mark& mark) {
    if (frames_.empty() || options_.allow_duplicate_keys) return std::nullopt;
    Frame& frame = frames_.back();
    // children counts finished keys and values together, so an even count means a key comes next:
    // after `a: 1` it is 2, and the next scalar is a key.
    if (!frame.mapping || frame.children % 2 != 0) return std::nullopt;
    if (repeated_key(frame, key)) return Error{"duplicate key `" + std::string(key) + "`", mark};
    return std::nullopt;
  }

  // A key of a small mapping: its length and first eight bytes as one number, which is the
  // whole key for most keys; the text of a longer one is kept in key_bytes_ from `offset`.
  struct Key {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint64_t head = 0;
  };
  static constexpr std::size_t head_bytes = sizeof(std::uint64_t);

  static std::uint64_t head_of(std::string_view key) {
    // Starts from zero so that the bytes past a short key are the same each time and heads can be
    // compared as numbers. The value depends on the machine's byte order, which does not matter
    // while heads stay in memory.
    std::uint64_t head = 0;
    std::memcpy(&head, key.data(), std::min(key.size(), head_bytes));
    return head;
  }

  std::string key_text(const Key& key) const {
    // Short keys have no text in key_bytes_, so below their bytes are copied back out of the head.
    if (key.length > head_bytes) return key_bytes_.substr(key.offset, key.length);
    std::string text(key.length, '\0');
    std::memcpy(text.data(), &key.head, key.length);
    return text;
  }

  bool same_key(const Key& known, std::string_view key, std::uint64_t head) const {
    // Length counts too, because the zero padding gives `a` and `a` plus a zero byte the same
    // head. `password-1` and `password-2` agree in head and length, so the stored text decides.
    return known.head == head && known.length == key.size() &&
           (key.size() <= head_bytes || std::string_view(key_bytes_).substr(known.offset, known.length) == key);
  }

  // Records the key when it is new, so it must run once per key: a second call with the same key
  // would report a repeat.
  bool repeated_key(Frame& frame, std::string_view key) {
    if (!frame.key_set) {
      const std::uint64_t head = head_of(key);
      for (std::size_t i = frame.first_key; i < keys_.size(); ++i) {
        if (same_key(keys_[i], key, head)) return true;
      }
      // The 17th distinct key of a mapping fails this test: the 16 before it are copied into a set
      // and it joins them below. From then on the mapping adds nothing to keys_.
      if (keys_.size() - frame.first_key < linear_key_check) {
        // The offset is taken before the append, so it is where this key's text will start. A key
        // of up to eight bytes stores no text and its offset goes unread.
        keys_.push_back(Key{key_bytes_.size(), key.size(), head});
        if (key.size() > head_bytes) key_bytes_.append(key);
        return false;
      }
      frame.key_set = std::make_unique<std::unordered_set<std::string>>();
      for (std::size_t i = frame.first_key; i < keys_.size(); ++i) frame.key_set->insert(key_text(keys_[i]));
    }
    return !frame.key_set->emplace(key).second;
  }

  // Gives the event to the handler; `child` when it completes a node of the collection around it.
  std::optional<Error> hand_on(const Event& event, bool child) {
    if (child && !frames_.empty()) ++frames_.back().children;
    // A stop is not an error: it sets a flag that read_events() tests after the event, and the
    // result here stays nullopt.
    if (!handler_.on_event(event)) stopped_ = true;
    return std::nullopt;
  }

  // Options and handler are held by reference and must outlive the Checker.
  const ParseOptions& options_;
  EventHandler& handler_;
  std::vector<Frame> frames_;
  std::vector<Key> keys_;
  std::string key_bytes_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::size_t nodes_ = 0;
  std::size_t alias_nodes_ = 0;
  bool stopped_ = false;
};

// Builds the tree from the checked events. The children of every open collection wait on one
// shared stack and move into a vector of their exact size when the collection ends, so a
// collection costs one allocation instead of one per doubling of its size.
class TreeBuilder final : public EventHandler {
 public:
  bool on_event(const Event& event) override {
    switch (event.type) {
      case Event::Type::Scalar: {
        // Copies the text, since the event's views end with this call.
        Node node = Node::scalar(std::string(event.text), event.style);
        node.set_mark(event.mark);
        if (!event.tag.empty()) node.set_tag(std::string(event.tag));
        finish(std::move(node), event.anchor);
        break;
      }
      case Event::Type::SequenceStart:
      case Event::Type::MappingStart: {
        Frame frame;
        frame.node = event.type == Event::Type::MappingStart ? Node::mapping(event.flow) : Node::sequence(event.flow);
        if (!event.tag.empty()) frame.node.set_tag(std::string(event.tag));
        frame.node.set_mark(event.mark);
        frame.anchor = event.anchor;
        frame.first_child = children_.size();
        frames_.push_back(std::move(frame));
        break;
      }
      case Event::Type::End: end(); break;
      case Event::Type::Alias: {
        // The checker let only aliases of known anchors through.
        Node copy = anchors_.find(event.text)->second;
        copy.set_mark(event.mark);
        finish(std::move(copy), {});
        break;
      }
    }
    return true;
  }

  std::optional<Node> take_root() { return std::move(root_); }

 private:
  struct Frame {
    Node node;
    std::size_t first_child = 0;  // where its children begin on the stack
    std::string anchor;
  };

  void end() {
    // For `{a: [1, 2]}` the stack holds a, 1, 2 when the sequence ends. Its first_child is 1, so 1
    // and 2 move into it and the stack becomes a, [1, 2], which the mapping then takes as one
    // entry.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    const auto first = children_.begin() + static_cast<std::ptrdiff_t>(frame.first_child);
    const std::size_t count = children_.size() - frame.first_child;
    if (frame.node.is_mapping()) {
      auto& entries = frame.node.entries();
      entries.reserve(count / 2);
      // Keys and values alternate on the stack because libyaml supplies an empty scalar for a
      // value left out, so steps of two land exactly on the end.
      for (auto it = first; it != children_.end(); it += 2) entries.emplace_back(std::move(*it), std::move(*(it + 1)));
    } else {
      auto& items = frame.node.items();
      items.reserve(count);
      std::move(first, children_.end(), std::back_inserter(items));
    }
    // The moved-from slots must go before finish(), which pushes the collection itself onto the
    // same stack.
    children_.erase(first, children_.end());
    finish(std::move(frame.node), frame.anchor);
  }

  // A node is complete: remember its anchor and put it where it belongs.
  void finish(Node node, std::string_view anchor) {
    // The table gets its own copy, taken before the node is moved away below. A reused anchor name
    // overwrites the older node, in line with the Checker's table.
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), node);
    if (frames_.empty()) {
      root_ = std::move(node);
      return;
    }
    children_.push_back(std::move(node));
  }

  std::vector<Frame> frames_;
  std::vector<Node> children_;  // the children of every open collection, innermost last
  std::map<std::string, Node, std::less<>> anchors_;
  std::optional<Node> root_;
};

Error parser_error(const yaml_parser_t& parser) {
  std::string message = parser.problem ? parser.problem : "invalid YAML";
  if (parser.context) message += std::string(" (") + parser.context + ")";
  return Error{std::move(message), to_mark(parser.problem_mark)};
}

std::optional<Error> check(Checker& checker, const yaml_event_t& event, int& documents) {
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      // The caller's counter carries over between calls, so a second document fails at its start,
      // before its nodes reach the handler.
      if (++documents > 1) return Error{"more than one document", to_mark(event.start_mark)};
      return std::nullopt;
    case YAML_SCALAR_EVENT: return checker.scalar(event);
    case YAML_SEQUENCE_START_EVENT: return checker.start(event, false);
    case YAML_MAPPING_START_EVENT: return checker.start(event, true);
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: return checker.end(event);
    case YAML_ALIAS_EVENT: return checker.alias(event);
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<ReadEnd, Error> read_events(std::string_view text, EventHandler& handler, const ParseOptions& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(Error{"document larger than " + std::to_string(options.max_bytes) + " bytes", {}});
  }
  ParserHandle handle;
  yaml_parser_set_input_string(&handle.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Checker checker(options, handler);
  int documents = 0;
  // Lives outside the loop so that its destructor frees the last event whichever return is taken.
  // The reset() at the top of each round ends the life of the views handed out for the event
  // before.
  EventHandle current;
  for (;;) {
    current.reset();
    if (!yaml_parser_parse(&handle.parser, &current.event)) return std::unexpected(parser_error(handle.parser));
    current.filled = true;
    const yaml_event_t& event = current.event;
    if (event.type == YAML_STREAM_END_EVENT) return ReadEnd::Finished;
    if (auto error = check(checker, event, documents)) return std::unexpected(std::move(*error));
    // Tested after errors. Once the handler stops, the rest of the text is left unread, so faults
    // further on are not reported.
    if (checker.stopped()) return ReadEnd::Stopped;
  }
}

std::expected<std::optional<Node>, Error> parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder;
  // TreeBuilder never asks to stop, so success means the whole stream was read and the ReadEnd
  // value can be ignored.
  auto read = read_events(text, builder, options);
  if (!read) return std::unexpected(std::move(read.error()));
  return builder.take_root();
}

// ---------------------------------------------------------------------------------------------
// Writing

bool plain_text_is_ambiguous(std::string_view text) {
  // An empty plain scalar reads as null.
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
  // The whole text has to match: `12:30` is ambiguous, `12:30pm` is not. The pattern is static and
  // so compiled once, on the first call with a non-empty text.
  return std::regex_match(text.begin(), text.end(), pattern);
}

namespace {

int write_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  // A result of 1 tells libyaml the bytes were taken; 0 would make the emitter fail.
  return 1;
}

yaml_scalar_style_t emit_style(const Node& node) {
  switch (node.style()) {
    case ScalarStyle::Any:
      // Tested first, so text with line breaks is asked for as a literal block. Where YAML allows
      // no block, as inside a flow collection, libyaml falls back to double quotes.
      if (node.text().find('\n') != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
      if (plain_text_is_ambiguous(node.text())) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
      // Leaves the choice to libyaml, which writes the text plain where the syntax permits and
      // quotes text such as `a: b`.
      return YAML_ANY_SCALAR_STYLE;
    case ScalarStyle::Plain: return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::SingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::DoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::Literal: return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::Folded: return YAML_FOLDED_SCALAR_STYLE;
  }
  return YAML_ANY_SCALAR_STYLE;
}

// Serves a single document, because document() moves out_ away at the end. Copying is off since
// the emitter holds the address of out_.
class Writer {
 public:
  Writer() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, write_to_string, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    // A negative width turns off line folding, so long scalars are not broken up.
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
    // The final 1 makes the document start implicit, which leaves out the `---` line.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!send(event)) return fail();
    if (!node(root)) return fail();
    yaml_document_end_event_initialize(&event, 1);
    if (!send(event)) return fail();
    yaml_stream_end_event_initialize(&event);
    // The flush must come before out_ is moved away, as the emitter may still hold buffered bytes.
    if (!send(event) || !yaml_emitter_flush(&emitter_)) return fail();
    return std::move(out_);
  }

 private:
  // libyaml takes over the event here, even when emitting fails, so callers must not delete it.
  bool send(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  std::unexpected<std::string> fail() const {
    // The emitter's own problem comes first, then the error_ set by node(), then a fixed text for
    // failures that left neither.
    if (emitter_.problem) return std::unexpected(std::string(emitter_.problem));
    return std::unexpected(error_.empty() ? std::string("cannot write YAML") : error_);
  }

  static yaml_char_t* tag_of(const Node& node) {
    // libyaml asks for a non-const pointer but copies the tag, so the cast leads to no write into
    // the node. Null means no tag.
    return node.tag().empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(node.tag().c_str()));
  }

  bool node(const Node& value) {
    yaml_event_t event;
    // libyaml's emitter needs either a tag or the implicit flag: without a tag the flag must be 1,
    // and with one a 0 makes the tag appear in the output.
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
        // Block style has no form for an empty collection, so `[]` is written whatever flow()
        // says.
        const auto style = value.flow() || value.items().empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
        if (!yaml_sequence_start_event_initialize(&event, nullptr, tag_of(value), implicit, style)) return false;
        if (!send(event)) return false;
        for (const Node& item : value.items()) {
          // Recurses once per level, so stack use follows the depth of the tree. The first failure
          // ends the walk, and document() turns it into the error.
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
