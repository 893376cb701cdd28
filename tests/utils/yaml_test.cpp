#include "utils/yaml.h"

#include <gtest/gtest.h>

namespace pelio::yaml {
namespace {

Node parse_ok(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().text());
  if (!parsed || !*parsed) return {};
  return **parsed;
}

std::string emit_ok(const Node& node) {
  auto text = emit(node);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text.value_or("");
}

std::vector<std::string> keys_of(const Node& mapping) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : mapping.entries()) keys.push_back(key.text());
  return keys;
}

TEST(YamlParse, KeepsKeyOrderStylesAndPositions) {
  const Node root = parse_ok("zeta: 1\nalpha: 'two'\nmid:\n  - \"x\"\n  - |\n    block\nempty:\n");
  ASSERT_TRUE(root.is_mapping());
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"zeta", "alpha", "mid", "empty"}));
  EXPECT_TRUE(root.find("zeta")->is_plain());
  EXPECT_EQ(root.find("alpha")->style(), ScalarStyle::SingleQuoted);
  const Node& mid = *root.find("mid");
  ASSERT_TRUE(mid.is_sequence());
  EXPECT_EQ(mid.items()[0].style(), ScalarStyle::DoubleQuoted);
  EXPECT_EQ(mid.items()[1].text(), "block\n");
  EXPECT_EQ(mid.items()[1].style(), ScalarStyle::Literal);
  EXPECT_TRUE(root.find("empty")->is_empty_value());
  EXPECT_EQ(root.find("alpha")->mark().line, 2u);
  EXPECT_EQ(root.find("alpha")->mark().column, 8u);
}

TEST(YamlParse, StreamWithoutDocumentIsNothing) {
  for (std::string_view text : {"", "# only a comment\n\n", "  \n"}) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed->has_value()) << text;
  }
  // An explicit but empty document is there, as an empty value.
  auto parsed = parse("---\n");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_TRUE((*parsed)->is_empty_value());
}

TEST(YamlParse, RefusesSecondDocument) {
  auto parsed = parse("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "more than one document");
  EXPECT_EQ(parsed.error().mark.line, 2u);
}

TEST(YamlParse, DuplicateKeysNameTheKey) {
  auto parsed = parse("outer:\n  a: 1\n  b: 2\n  a: 3\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(), "duplicate key `a` at line 4 column 3");

  ParseOptions lenient;
  lenient.allow_duplicate_keys = true;
  const Node root = parse_ok("a: 1\na: 2\n", lenient);
  EXPECT_EQ(root.entries().size(), 2u);
  // The same key in two different mappings is no repetition.
  EXPECT_TRUE(parse("x: {a: 1}\ny: {a: 2}\n").has_value());
}

TEST(YamlParse, AliasesAreCopiesOfTheirAnchors) {
  const Node root = parse_ok("base: &b {k: v, n: [1, 2]}\nuse: *b\nlist: [&s x, *s]\n");
  const Node& use = *root.find("use");
  ASSERT_TRUE(use.is_mapping());
  EXPECT_EQ(use.find("k")->text(), "v");
  EXPECT_EQ(use.find("n")->items().size(), 2u);
  EXPECT_EQ(root.find("list")->items()[1].text(), "x");

  auto unknown = parse("a: *nowhere\n");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown anchor `nowhere`");
}

TEST(YamlParse, AliasExpansionIsBounded) {
  // Each level doubles the tree: 2^20 copies of "x" from a few hundred bytes.
  std::string text = "l0: &l0 [x, x]\n";
  for (int i = 1; i <= 20; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" +
            std::to_string(i - 1) + "]\n";
  }
  ParseOptions options;
  options.max_nodes = 10'000;
  auto parsed = parse(text, options);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message.find("more than 10000 nodes"), std::string::npos);
}

TEST(YamlParse, AliasCopiesHaveABoundOfTheirOwn) {
  ParseOptions options;
  options.max_nodes = 100;
  options.max_alias_nodes = 10;
  // A plain document may use the whole node bound.
  std::string plain = "[";
  for (int i = 0; i < 98; ++i) plain += "x, ";
  plain += "x]";
  EXPECT_TRUE(parse(plain, options).has_value());
  // Two uses of a six-node anchor add twelve copies.
  EXPECT_TRUE(parse("a: &a [x, x, x, x, x]\nb: [*a]\n", options).has_value());
  auto copies = parse("a: &a [x, x, x, x, x]\nb: [*a, *a]\n", options);
  ASSERT_FALSE(copies.has_value());
  EXPECT_EQ(copies.error().message, "document has more than 10 nodes from aliases");
}

TEST(YamlParse, RepeatedKeysAreFoundInLargeMappings) {
  // Small mappings are checked by comparison, larger ones by a set of their keys.
  for (const int keys : {3, 16, 17, 40}) {
    std::string text;
    for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + ": v\n";
    EXPECT_TRUE(parse(text).has_value()) << keys;
    auto repeated = parse(text + "k0: again\n");
    ASSERT_FALSE(repeated.has_value()) << keys;
    EXPECT_EQ(repeated.error().message, "duplicate key `k0`") << keys;
  }
}

// Keys are told apart by their length and first eight bytes before their texts: keys alike in
// those must still be compared whole, in small mappings and in large ones (checked by a set).
TEST(YamlParse, KeysAlikeInTheirFirstBytesAreComparedWhole) {
  for (const int others : {0, 20}) {
    std::string text;
    for (int i = 0; i < others; ++i) text += "k" + std::to_string(i) + ": v\n";
    text += "password-a: 1\npassword-b: 2\npassword: 3\n\"a\\0\": 4\na: 5\n";
    EXPECT_TRUE(parse(text).has_value()) << others;
    const std::pair<std::string_view, std::string_view> repeats[] = {{"password-b: 6\n", "password-b"},
                                                                     {"\"a\\0\": 6\n", std::string_view("a\0", 2)}};
    for (const auto& [again, key] : repeats) {
      auto repeated = parse(text + std::string(again));
      ASSERT_FALSE(repeated.has_value()) << others << " " << again;
      EXPECT_EQ(repeated.error().message, "duplicate key `" + std::string(key) + "`");
    }
  }
}

TEST(YamlParse, DepthAndSizeAreBounded) {
  ParseOptions options;
  options.max_depth = 8;
  EXPECT_TRUE(parse(std::string(8, '[') + std::string(8, ']'), options).has_value());
  auto deep = parse(std::string(9, '[') + std::string(9, ']'), options);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message.find("nesting deeper than 8"), std::string::npos);

  options.max_bytes = 16;
  EXPECT_FALSE(parse("key: a value longer than sixteen bytes\n", options).has_value());
}

TEST(YamlParse, SyntaxErrorsCarryAPosition) {
  auto parsed = parse("a: b: c\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().mark.line, 1u);
  EXPECT_NE(parsed.error().text().find(" at line 1 column "), std::string::npos);
}

TEST(YamlEmit, BlockLayout) {
  Node root = Node::mapping();
  Node& general = root.set("general", Node::mapping());
  general.set("language", Node::string("zh-CN"));
  general.set("count", Node::integer(-7));
  general.set("none", Node::null());
  Node list = Node::sequence();
  list.push_back(Node::string("localhost"));
  list.push_back(Node::string("<local>"));
  list.push_back(Node::string("any:53"));
  root.set("list", std::move(list));
  root.set("empty_list", Node::sequence());
  root.set("empty_map", Node::mapping());
  Node records = Node::sequence();
  Node record = Node::mapping();
  record.set("name", Node::string("a"));
  record.set("port", Node::unsigned_integer(443));
  records.push_back(std::move(record));
  Node inner = Node::sequence();
  inner.push_back(Node::string("m"));
  records.push_back(std::move(inner));
  root.set("records", std::move(records));

  EXPECT_EQ(emit_ok(root),
            "general:\n"
            "  language: zh-CN\n"
            "  count: -7\n"
            "  none: null\n"
            "list:\n"
            "- localhost\n"
            "- <local>\n"
            "- any:53\n"
            "empty_list: []\n"
            "empty_map: {}\n"
            "records:\n"
            "- name: a\n"
            "  port: 443\n"
            "- - m\n");
}

// A text written with Node::string reads back as the same text, quoted exactly when a plain
// scalar would read as something else.
TEST(YamlEmit, TextsReadBackAsTexts) {
  struct Case {
    std::string text;
    std::string written;  // the value as it appears after "k: "
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"123456", "'123456'"},
      {"-12", "'-12'"},
      {"0x1F", "'0x1F'"},
      {"0755", "'0755'"},
      {"1_000", "'1_000'"},
      {"12:30", "'12:30'"},
      {"1.5", "'1.5'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {".NaN", "'.NaN'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"yes", "'yes'"},
      {"off", "'off'"},
      {"y", "y"},
      {"No", "'No'"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"NULL", "'NULL'"},
      {"", "''"},
      {"<<", "'<<'"},
      {"127.0.0.1", "127.0.0.1"},
      {"1.2.3", "1.2.3"},
      {"nullable", "nullable"},
      {" padded ", "' padded '"},
      {"#hash", "'#hash'"},
      {"a: b", "'a: b'"},
      {"it's", "it's"},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
  };
  for (const Case& c : cases) {
    Node root = Node::mapping();
    root.set("k", Node::string(c.text));
    const std::string text = emit_ok(root);
    EXPECT_EQ(text, "k: " + c.written + "\n") << c.text;
    const Node back = parse_ok(text);
    ASSERT_TRUE(back.is_mapping()) << c.text;
    EXPECT_EQ(back.find("k")->text(), c.text);
  }
}

TEST(YamlEmit, ParsedTreeWritesBackItsStyles) {
  const std::string text = "a: '123'\nb: 123\nc: \"x\"\nd:\n- 1\n";
  EXPECT_EQ(emit_ok(parse_ok(text)), text);
}

TEST(YamlEmit, RefusesInvalidUtf8) {
  Node root = Node::mapping();
  root.set("k", Node::string("bad \xff byte"));
  EXPECT_FALSE(emit(root).has_value());
}

TEST(YamlNode, RemovalKeepsOrderAsAsked) {
  const Node original = parse_ok("a: 1\nb: 2\nc: 3\nd: 4\n");
  Node swapped = original;
  EXPECT_TRUE(swapped.swap_remove("b"));
  EXPECT_EQ(keys_of(swapped), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(swapped.swap_remove("c"));  // the last entry: nothing moves
  EXPECT_EQ(keys_of(swapped), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(swapped.swap_remove("zz"));

  Node shifted = original;
  EXPECT_TRUE(shifted.shift_remove("b"));
  EXPECT_EQ(keys_of(shifted), (std::vector<std::string>{"a", "c", "d"}));

  Node set = original;
  set.set("b", Node::integer(20));
  set.set("e", Node::integer(5));
  EXPECT_EQ(keys_of(set), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(set.find("b")->text(), "20");
}

// Collections and tags live out of line in a node: a copy must own its own, whether made by copying,
// by an alias, or by assigning a node its own child.
TEST(YamlNode, CopiesOwnTheirChildrenAndTags) {
  Node original = parse_ok("m: &a {k: !!str v, l: [1, {x: y}]}\ncopy: *a\n");
  Node copy = original;
  copy.find("m")->set("k", Node::plain("changed"));
  copy.find("m")->find("l")->items()[1].set("x", Node::plain("z"));
  copy.find("m")->find("l")->push_back(Node::plain("3"));
  copy.find("m")->find("k")->set_tag("tag:yaml.org,2002:int");
  EXPECT_EQ(original.find("m")->find("k")->text(), "v");
  EXPECT_EQ(original.find("m")->find("k")->tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(original.find("m")->find("l")->items()[1].find("x")->text(), "y");
  EXPECT_EQ(original.find("m")->find("l")->size(), 2u);

  // The alias's copy is apart from its anchor.
  original.find("m")->find("l")->items().clear();
  EXPECT_EQ(original.find("copy")->find("l")->size(), 2u);
  EXPECT_EQ(original.find("copy")->find("k")->tag(), "tag:yaml.org,2002:str");

  Node assigned = copy;
  assigned = assigned.find("m")->find("l")->items()[1];
  ASSERT_TRUE(assigned.is_mapping());
  EXPECT_EQ(assigned.find("x")->text(), "z");
  Node moved = std::move(assigned);
  EXPECT_EQ(moved.find("x")->text(), "z");

  // A scalar has no entries or items, and asking for them adds none.
  const Node scalar = Node::plain("s");
  EXPECT_EQ(scalar.find("x"), nullptr);
  EXPECT_TRUE(scalar.items().empty());
  EXPECT_EQ(scalar.size(), 0u);
  EXPECT_TRUE(scalar.tag().empty());
}

// Positions are kept in 32 bits; one beyond that (only a node built in code can carry it) is held
// at the largest that fits rather than wrapping to a small, wrong line.
TEST(YamlNode, PositionsBeyond32BitsAreHeldAtTheLargest) {
  Node node;
  node.set_mark({5'000'000'000, 7});
  EXPECT_EQ(node.mark().line, 4'294'967'295u);
  EXPECT_EQ(node.mark().column, 7u);
  const Node parsed = parse_ok("a:\n  - b\n");
  EXPECT_EQ(parsed.find("a")->items()[0].mark().line, 2u);
  EXPECT_EQ(parsed.find("a")->items()[0].mark().column, 5u);
}

}  // namespace
}  // namespace pelio::yaml
