#pragma once
// The project's YAML layer: one document parsed into an ordered tree (mappings keep their key
// order, scalars keep their text, style and position), and a tree written back as block YAML.
//
// Typing is the caller's business: a scalar is only text plus how it was written, so each reader
// applies its own rules (the settings file accepts fewer spellings of a flag than YAML 1.1 does).
// Writing makes sure a text reads back as text: `Node::string("123456")` is quoted, while
// `Node::integer(123456)` is not.
//
// The library behind it (libyaml) stays inside yaml.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelio::yaml {

// A position in the parsed text, both counted from 1; line 0 means "not known" (nodes built in code).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  bool known() const { return line != 0; }
};

enum class ScalarStyle : std::uint8_t {
  Any,  // writing: whatever keeps the text a text (quoted when it would read as a number, flag or null)
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
};

class Node {
 public:
  enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
  using Entry = std::pair<Node, Node>;

  // An empty plain scalar: what an empty value (`key:` with nothing after it) parses to.
  Node() noexcept;
  Node(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(const Node& other);
  Node& operator=(Node&& other) noexcept;
  ~Node();

  static Node string(std::string text);  // a text, written so that it reads back as the same text
  static Node plain(std::string text);   // written exactly as given (numbers, flags, null)
  static Node scalar(std::string text, ScalarStyle style);
  static Node null() { return plain("null"); }
  static Node boolean(bool value) { return plain(value ? "true" : "false"); }
  static Node integer(std::int64_t value) { return plain(std::to_string(value)); }
  static Node unsigned_integer(std::uint64_t value) { return plain(std::to_string(value)); }
  static Node sequence(bool flow = false);
  static Node mapping(bool flow = false);

  Kind kind() const { return kind_; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  // Where the node began in the parsed text (unknown for built nodes and for empty values).
  Mark mark() const { return {line_, column_}; }
  void set_mark(Mark mark);
  // The node's explicit tag as resolved by the parser ("tag:yaml.org,2002:str"); empty when none.
  const std::string& tag() const;
  void set_tag(std::string tag);
  // Collections: written in flow style ([a, b], {k: v}). Empty ones are always written in flow style.
  bool flow() const { return flow_; }
  void set_flow(bool flow) { flow_ = flow; }

  // Scalars.
  const std::string& text() const { return text_; }
  ScalarStyle style() const { return style_; }
  bool is_plain() const { return is_scalar() && style_ == ScalarStyle::Plain; }
  // A plain scalar with no text: an empty value.
  bool is_empty_value() const { return is_plain() && text_.empty(); }

  // Sequences.
  const std::vector<Node>& items() const;
  std::vector<Node>& items();
  void push_back(Node item) { items().push_back(std::move(item)); }

  // Mappings, in key order. Lookups compare the text of scalar keys.
  const std::vector<Entry>& entries() const;
  std::vector<Entry>& entries();
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Replaces the value of `key` in place, or appends the entry at the end.
  Node& set(std::string_view key, Node value);
  // Removes `key` by moving the last entry into its place (the order of the others is kept
  // except for that last one). Returns false when the key is not there.
  bool swap_remove(std::string_view key);
  // Removes `key` and closes the gap, keeping the order of every other entry.
  bool shift_remove(std::string_view key);

  std::size_t size() const { return is_mapping() ? entries().size() : items().size(); }

 private:
  // What only collections and tagged nodes have. A subscription's tree is mostly untagged
  // scalars, so keeping these out of line makes every node (and every key of a mapping) less
  // than half the size, which is most of what parsing a large document costs.
  struct Extra;
  Extra& extra();

  Kind kind_ = Kind::Scalar;
  ScalarStyle style_ = ScalarStyle::Plain;
  bool flow_ = false;
  // Positions fit 32 bits: documents are refused far below 4 GiB.
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  std::string text_;
  std::unique_ptr<Extra> extra_;
};

struct ParseOptions {
  std::size_t max_bytes = 64u << 20;  // larger input is refused before parsing
  // Nodes in the finished tree, every use of an alias counted again. A plain subscription of
  // 100,000 proxies has about 2.5 million.
  std::size_t max_nodes = 4'000'000;
  // Of those, the copies that alias uses add: a few lines of nested aliases cannot blow up into a
  // tree far larger than their text.
  std::size_t max_alias_nodes = 1'000'000;
  std::size_t max_depth = 256;        // nesting of sequences and mappings
  bool allow_duplicate_keys = false;  // YAML forbids a key twice in one mapping; some producers don't care
};

struct Error {
  std::string message;
  Mark mark;
  // The message followed by " at line L column C" when the position is known.
  std::string text() const;
};

// Parses a stream that holds at most one document. Aliases are replaced by copies of what their
// anchors hold. A stream with no document at all (empty, or only comments) gives nullopt; a
// second document is an error.
std::expected<std::optional<Node>, Error> parse(std::string_view text, const ParseOptions& options = {});

// Reading a document without building its tree: its nodes arrive in document order, collections
// as a start and an end around their children, with the checks of parse() made on the way
// (size, nesting, node counts, the bound on alias copies, repeated keys, a second document), so
// the reading fails where and as parse() would. Aliases arrive as such, not as copies of their
// anchors: a reader that needs their content stops and parses the tree instead.
struct Event {
  enum class Type : std::uint8_t { Scalar, SequenceStart, MappingStart, End, Alias };
  Type type = Type::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars
  bool flow = false;                       // collection starts
  std::string_view text;                   // a scalar's text; the anchor an alias refers to
  std::string_view tag;                    // the explicit tag, empty when none
  std::string_view anchor;                 // the anchor a scalar or collection defines, empty when none
  Mark mark;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // The texts of `event` live only during the call. Returning false stops the reading.
  virtual bool on_event(const Event& event) = 0;
};

enum class ReadEnd : std::uint8_t { Finished, Stopped };

// Reads a stream of at most one document into `handler`. Stopped: the handler asked to stop.
std::expected<ReadEnd, Error> read_events(std::string_view text, EventHandler& handler,
                                          const ParseOptions& options = {});

// Writes one document in block style, indented by two spaces, block sequences at the indentation
// of their key ("- " items), no document markers, ending with a line break.
std::expected<std::string, std::string> emit(const Node& root);

// True when a plain scalar of this text would be read by some YAML reader as something other than
// a text: null, a flag (YAML 1.1's yes/no/on/off included, not y/n), an integer or a float in any
// of their spellings, or the merge key. Such texts are quoted when written as texts.
bool plain_text_is_ambiguous(std::string_view text);

}  // namespace pelio::yaml
