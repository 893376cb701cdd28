// The configuration as the client writes it for the core: merge keys folded as the core's reader
// merges them, and the readied lines a start may take found only where each readied key has a
// line of its own.

#include "config/mihomo/readied_config.h"

#include <gtest/gtest.h>

#include "kit/yaml_reader.h"

namespace pelio {
namespace {

// The top level as libyaml's loader reads the written text: "key=value" for each entry.
std::vector<std::string> entries_of(const std::string& text) {
  const auto top = test::read_top_level(text);
  EXPECT_TRUE(top.has_value()) << (top ? "" : top.error());
  std::vector<std::string> out;
  if (top) {
    for (const auto& entry : top->entries) out.push_back(entry.key + "=" + entry.value);
  }
  return out;
}

TEST(ReadiedConfigText, MergeKeysFoldAsTheCoreReadsThem) {
  const struct {
    const char* name;
    const char* yaml;
    std::vector<std::string> top;  // empty: refused
  } cases[] = {
      {"the mapping's own key wins, wherever the merge stands", "a: 1\n<<: {a: 2, b: 2}\nc: 3\n", {"a=1", "c=3", "b=2"}},
      {"the earlier mapping of a list wins", "<<: [{a: 1}, {a: 2, b: 2}]\n", {"a=1", "b=2"}},
      {"a merged mapping's own merge comes first", "<<: {<<: {a: 1, c: 1}, a: 2, b: 2}\n", {"a=2", "b=2", "c=1"}},
      {"an anchor's mapping", "x: &x {secret: s}\n<<: *x\n", {"x=<mapping>", "secret=s"}},
      {"tagged as a merge", "!!merge <<: {a: 1}\n", {"a=1"}},
      {"a quoted \"<<\" is a key like any other", "'<<': {a: 1}\n", {"<<=<mapping>"}},
      {"a merge of no mapping", "<<: 5\n", {}},
      {"a list holding no mapping", "<<: [{a: 1}, 3]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = yaml::parse(c.yaml);
    ASSERT_TRUE(parsed && *parsed);
    auto readied = ready_top_level(std::move(*parsed));
    if (c.top.empty()) {
      ASSERT_FALSE(readied.has_value());
      EXPECT_EQ(readied.error(), "the configuration's merge key (<<) takes a mapping or a list of mappings");
      continue;
    }
    ASSERT_TRUE(readied.has_value()) << readied.error();
    const auto text = core_config_text(*readied);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(entries_of(text->text), c.top) << text->text;
  }
  EXPECT_EQ(ready_top_level(std::nullopt).error(), "the configuration holds no mapping of settings");
  EXPECT_EQ(ready_top_level(*yaml::parse("[a]\n").value()).error(), "the configuration holds no mapping of settings");
}

// The writer's own text gives the place of each readied key only when every one is a line of its
// own; a value over several lines, or a readied key missing, leaves no lines for a start to take.
TEST(ReadiedConfigText, ReadiedLinesAreFoundOnlyWhereEachIsALineOfItsOwn) {
  const struct {
    const char* name;
    const char* yaml;
    std::vector<std::string> lines;  // the readied lines found, in order
  } cases[] = {
      {"block keys", "mode: rule\nsecret: s\nexternal-controller: 127.0.0.1:1\nmixed-port: 2\nport: 3\nrules: []\n",
       {"secret: s\n", "external-controller: 127.0.0.1:1\n", "mixed-port: 2\n", "port: 3\n"}},
      {"quoted, tagged and explicit keys are written plain",
       "\"secret\": s\n!!str external-controller: 127.0.0.1:1\n? mixed-port\n: 2\n",
       {"secret: s\n", "external-controller: 127.0.0.1:1\n", "mixed-port: 2\n"}},
      {"a flow root is written in block style", "{secret: s, external-controller: '127.0.0.1:1'}\n",
       {"secret: s\n", "external-controller: '127.0.0.1:1'\n"}},
      {"a line of text that looks like a key is none", "x: \"a\\nsecret: planted\"\nsecret: s\nexternal-controller: a:1\n",
       {"secret: s\n", "external-controller: a:1\n"}},
      {"a readied value over lines", "secret: s\nexternal-controller: a:1\nport:\n- 1\n- 2\n", {}},
      {"a readied text over lines", "secret: s\nexternal-controller: a:1\nport: |\n  1\n  2\n", {}},
      {"no controller", "secret: s\nmode: rule\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = yaml::parse(c.yaml);
    ASSERT_TRUE(parsed && *parsed);
    auto readied = ready_top_level(std::move(*parsed));
    ASSERT_TRUE(readied.has_value());
    const auto text = core_config_text(*readied);
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> lines;
    for (const auto& line : text->lines) lines.push_back(text->text.substr(line.begin, line.end - line.begin));
    EXPECT_EQ(lines, c.lines) << text->text;
  }
}

// A noted text gives its lines back only while it is exactly that text, at that path.
TEST(ReadiedConfigText, OnlyTheNotedTextAtItsPathGivesItsLines) {
  auto readied = ready_top_level(*yaml::parse("secret: s\nexternal-controller: 127.0.0.1:1\nproxies:\n- {name: a}\n").value());
  ASSERT_TRUE(readied.has_value());
  const auto text = core_config_text(*readied);
  ASSERT_TRUE(text.has_value());
  const std::filesystem::path path = "/nowhere/runtime.yaml";
  note_core_config(path, *text);

  const auto noted = noted_lines(path, text->text);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->keys.find("secret")->text(), "s");
  EXPECT_EQ(noted_lines("/nowhere/other.yaml", text->text), std::nullopt);
  std::string changed = text->text;
  changed[changed.find("{name: a}") + 7] = 'b';  // same size, one byte
  EXPECT_EQ(noted_lines(path, changed), std::nullopt);
  EXPECT_EQ(noted_lines(path, text->text + "\n"), std::nullopt);

  // Written anew, the new text is the one noted, with the rest as it was.
  yaml::Node keys = noted->keys;
  keys.set("secret", yaml::Node::string("t"));
  const auto again = with_lines(text->text, *noted, keys);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text, "secret: t\nexternal-controller: 127.0.0.1:1\nproxies:\n- {name: a}\n");
  note_core_config(path, *again);
  EXPECT_EQ(noted_lines(path, text->text), std::nullopt);
  EXPECT_TRUE(noted_lines(path, again->text).has_value());
  // A key with no line of its own there is not written by lines.
  keys.set("port", yaml::Node::unsigned_integer(7));
  EXPECT_FALSE(with_lines(again->text, *noted_lines(path, again->text), keys).has_value());
}

}  // namespace
}  // namespace pelio
