/*
 * Checks the conversions around UserSettings on texts and values in memory: the defaults, the YAML
 * form of the settings file, the JSON form of commands and exports, and patches applied to a
 * record. Most rules sit in tables whose rows pair an input with either a check on the result or a
 * part of the expected error, and one loop per table runs them. The default language is taken from
 * LANG whenever a record is built, so tests that depend on it set LANG through ScopedEnv before
 * they build or read anything.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings/settings_json.h"
#include "config/settings/settings_patch.h"
#include "config/settings/settings_yaml.h"
#include "config/settings/user_settings.h"
#include "kit/temp_data_home.h"

namespace pelio {
namespace {

using test::ScopedEnv;

// The settings file of the default record with LANG=en_US.UTF-8, byte for byte.
constexpr std::string_view default_file_text =
    "general:\n"
    "  language: en-US\n"
    "  theme_mode: system\n"
    "  auto_launch: false\n"
    "  silent_start: false\n"
    "  auto_connect: false\n"
    "  log_level: info\n"
    "  log_retention_days: 7\n"
    "proxy:\n"
    "  mixed_port: 7890\n"
    "  controller_port: 9090\n"
    "  allow_lan: false\n"
    "  ipv6: true\n"
    "  mode: rule\n"
    "  system_proxy: true\n"
    "  bypass_list:\n"
    "  - localhost\n"
    "  - 127.*\n"
    "  - 10.*\n"
    "  - 172.16.*\n"
    "  - 172.17.*\n"
    "  - 172.18.*\n"
    "  - 172.19.*\n"
    "  - 172.20.*\n"
    "  - 172.21.*\n"
    "  - 172.22.*\n"
    "  - 172.23.*\n"
    "  - 172.24.*\n"
    "  - 172.25.*\n"
    "  - 172.26.*\n"
    "  - 172.27.*\n"
    "  - 172.28.*\n"
    "  - 172.29.*\n"
    "  - 172.30.*\n"
    "  - 172.31.*\n"
    "  - 192.168.*\n"
    "  - <local>\n"
    "tun:\n"
    "  enable: false\n"
    "  stack: gvisor\n"
    "  auto_route: true\n"
    "  strict_route: true\n"
    "  auto_detect_interface: true\n"
    "  dns_hijack:\n"
    "  - any:53\n"
    "  interface_name: Mihomo\n"
    "  mtu: 9000\n"
    "ui:\n"
    "  mode: simple\n"
    "  show_traffic_graph: true\n"
    "  show_memory_usage: true\n"
    "  show_group_icon: true\n"
    "  sidebar_collapsed: false\n"
    "  proxy_layout_column: 4\n"
    "  notice_position: top-right\n"
    "  window_state:\n"
    "    width: 1000\n"
    "    height: 700\n"
    "    x: null\n"
    "    y: null\n"
    "    maximized: false\n"
    "    fullscreen: false\n";

// Only a value that starts with lower-case "zh" gives zh-CN, whatever the region, so zh_TW does
// too. "z" is too short, "ZH_CN" has the wrong case, and "zh" followed by the byte 0xFF, which is
// not valid UTF-8, falls back to en-US like an empty or unset variable.
TEST(SettingsDefaults, LanguageFollowsLang) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"zh_CN.UTF-8", "zh-CN"}, {"zh_TW.UTF-8", "zh-CN"}, {"zh", "zh-CN"},     {"en_US.UTF-8", "en-US"},
      {"ja_JP.UTF-8", "en-US"}, {"C", "en-US"},           {"z", "en-US"},      {"ZH_CN.UTF-8", "en-US"},
      {"zh\xff", "en-US"},      {"", "en-US"},            {std::nullopt, "en-US"},
  };
  for (const auto& [lang, expected] : cases) {
    // Must stand before the calls below, which read LANG when they run; it lasts for one row of
    // the table.
    ScopedEnv env("LANG", lang);
    EXPECT_EQ(default_general_settings().language, expected) << lang.value_or("<unset>");
    // A plainly constructed record follows the same rule, so UserSettings{} depends on the
    // environment at that moment and is no constant.
    EXPECT_EQ(UserSettings{}.general.language, expected);
  }
}

TEST(SettingsDefaults, DefaultFileText) {
  ScopedEnv env("LANG", "en_US.UTF-8");
  const UserSettings defaults = default_user_settings();
  // localhost, 127.*, 10.*, the sixteen from 172.16.* to 172.31.*, 192.168.* and <local>: 3 + 16 +
  // 2 = 21.
  EXPECT_EQ(defaults.proxy.bypass_list.size(), 21u);
  auto text = write_user_settings_yaml(defaults);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Comparing whole texts fixes the order of keys, the indentation, the list dashes at the level
  // of their key and the final line break. A new or renamed setting needs the constant changed as
  // well.
  EXPECT_EQ(*text, default_file_text);
}

// ---- YAML reading ----

struct YamlCase {
  // Shown by SCOPED_TRACE with each failure, as the loop's line numbers do not tell the rows
  // apart.
  std::string name;
  std::string yaml;
  std::function<void(const UserSettings&)> check;  // success expected when set
  // Defaulted so that a success row can end after its check. A failure row passes {} for the
  // check, which makes an empty std::function that tests false.
  std::string error = {};                          // otherwise: a part of the error text
};

// Two kinds of refusal are kept apart: "invalid type" for a scalar of the wrong kind, such as the
// quoted '7890' or 7890.0, and "invalid value" for an integer that does not fit, such as 70000 for
// a u16 that ends at 65535.
TEST(SettingsYaml, TypingRules) {
  ScopedEnv env("LANG", "en_US.UTF-8");
  // Built after LANG is set, so it carries the same language as the records read below.
  const UserSettings defaults = default_user_settings();
  auto is_default = [defaults](const UserSettings& s) { EXPECT_EQ(s, defaults); };
  // What an empty value means depends on the field: a section takes its defaults, a text becomes
  // "", a list becomes empty, a position is unset, and a flag is refused. That is not the same as
  // a written null: `general:` is accepted while `general: ~` is an error, and `~` in a text field
  // or as a list item is just the text "~".
  const std::vector<YamlCase> cases = {
      {"empty file", "", is_default},
      {"only comments", "# nothing here\n\n", is_default},
      {"empty section", "general:\n", is_default},
      {"section as null", "general: ~\n", {}, "general: invalid type: null, expected struct GeneralSettings at line 1"},
      {"section as list", "general: []\n", {}, "invalid type: sequence, expected struct GeneralSettings"},
      {"section as quoted empty", "general: ''\n", {}, "expected struct GeneralSettings"},
      {"document as scalar", "settings\n", {}, "expected struct UserSettings"},
      {"unknown keys", "version: 3\ngeneral:\n  colour: red\n  theme_mode: dark\n",
       [](const UserSettings& s) { EXPECT_EQ(s.general.theme_mode, "dark"); }},
      {"repeated key", "general:\n  theme_mode: dark\n  theme_mode: light\n", {}, "duplicate key `theme_mode` at line 3"},
      {"second document", "general:\n  theme_mode: dark\n---\nui: {}\n", {}, "more than one document"},
      // Texts take any scalar as written.
      {"number as text", "general:\n  language: 123\n", [](const UserSettings& s) { EXPECT_EQ(s.general.language, "123"); }},
      {"flag as text", "general:\n  language: true\n", [](const UserSettings& s) { EXPECT_EQ(s.general.language, "true"); }},
      {"tilde as text", "general:\n  language: ~\n", [](const UserSettings& s) { EXPECT_EQ(s.general.language, "~"); }},
      {"empty text", "general:\n  language:\n", [](const UserSettings& s) { EXPECT_EQ(s.general.language, ""); }},
      {"list as text", "general:\n  language: [a]\n", {}, "general.language: invalid type: sequence, expected a string"},
      // Flags: only the six plain words.
      {"flag words", "general:\n  auto_launch: True\n  silent_start: TRUE\n  auto_connect: true\nproxy:\n  ipv6: False\n",
       [](const UserSettings& s) {
         // Each value in this row is the opposite of the field's default, so a key that was
         // skipped would show.
         EXPECT_TRUE(s.general.auto_launch);
         EXPECT_TRUE(s.general.silent_start);
         EXPECT_TRUE(s.general.auto_connect);
         EXPECT_FALSE(s.proxy.ipv6);
       }},
      {"quoted flag", "general:\n  auto_launch: 'true'\n", {}, "invalid type: string \"true\", expected a boolean"},
      {"yes is no flag", "general:\n  auto_launch: yes\n", {}, "expected a boolean"},
      {"number is no flag", "general:\n  auto_launch: 1\n", {}, "invalid type: integer `1`, expected a boolean"},
      {"empty flag", "general:\n  auto_launch:\n", {}, "invalid type: empty value, expected a boolean"},
      // Unsigned integers.
      {"integer spellings",
       "proxy:\n  mixed_port: +7891\n  controller_port: 0x1F90\nui:\n  proxy_layout_column: 0b101\ntun:\n  mtu: 0o17\n",
       [](const UserSettings& s) {
         // Sign and base prefixes are understood: 0x1F90 is 4096 + 3840 + 144 = 8080, 0b101 is 5
         // and 0o17 is 8 + 7 = 15. A leading 0b or 0o is therefore no text here.
         EXPECT_EQ(s.proxy.mixed_port, 7891);
         EXPECT_EQ(s.proxy.controller_port, 8080);
         EXPECT_EQ(s.ui.proxy_layout_column, 5);
         EXPECT_EQ(s.tun.mtu, 15u);
       }},
      {"quoted number", "proxy:\n  mixed_port: '7890'\n", {}, "proxy.mixed_port: invalid type: string \"7890\", expected u16"},
      {"port too large", "proxy:\n  mixed_port: 70000\n", {}, "invalid value: integer `70000`, expected u16 at line 2"},
      {"negative port", "proxy:\n  mixed_port: -1\n", {}, "invalid value: integer `-1`, expected u16"},
      {"fraction", "proxy:\n  mixed_port: 7890.0\n", {}, "invalid type: string \"7890.0\", expected u16"},
      {"u8 bound", "ui:\n  proxy_layout_column: 255\n", [](const UserSettings& s) { EXPECT_EQ(s.ui.proxy_layout_column, 255); }},
      {"u8 beyond", "ui:\n  proxy_layout_column: 256\n", {}, "expected u8"},
      {"u32 bound", "general:\n  log_retention_days: 4294967295\n",
       [](const UserSettings& s) { EXPECT_EQ(s.general.log_retention_days, 4294967295u); }},
      {"u32 beyond", "general:\n  log_retention_days: 4294967296\n", {}, "expected u32"},
      {"beyond 64 bits", "tun:\n  mtu: 99999999999999999999999\n", {}, "invalid value"},
      // Window position: null only in its plain spellings.
      {"null positions", "ui:\n  window_state:\n    x: ~\n    y: NULL\n    width: 800\n",
       [](const UserSettings& s) {
         EXPECT_FALSE(s.ui.window_state.x.has_value());
         EXPECT_FALSE(s.ui.window_state.y.has_value());
         EXPECT_EQ(s.ui.window_state.width, 800u);
         // Not in the input: a window state given in part keeps the default for what is missing.
         EXPECT_EQ(s.ui.window_state.height, 700u);
       }},
      {"empty position", "ui:\n  window_state:\n    x:\n    y: Null\n",
       [](const UserSettings& s) { EXPECT_FALSE(s.ui.window_state.x.has_value()); }},
      {"negative positions", "ui:\n  window_state:\n    x: -32000\n    y: -2147483648\n",
       [](const UserSettings& s) {
         EXPECT_EQ(s.ui.window_state.x, -32000);
         // The lowest i32, which must be accepted; on the other side 2147483648, one above the
         // highest, is refused in a row below.
         EXPECT_EQ(s.ui.window_state.y, std::numeric_limits<std::int32_t>::min());
       }},
      {"quoted null position", "ui:\n  window_state:\n    x: 'null'\n", {}, "ui.window_state.x: invalid type: string \"null\", expected i32"},
      {"position beyond i32", "ui:\n  window_state:\n    x: 2147483648\n", {}, "expected i32"},
      // Lists.
      {"empty list", "proxy:\n  bypass_list:\n", [](const UserSettings& s) { EXPECT_TRUE(s.proxy.bypass_list.empty()); }},
      {"null list", "proxy:\n  bypass_list: ~\n", {}, "invalid type: null, expected a sequence"},
      {"scalars as texts", "proxy:\n  bypass_list: [a, 1, true, ~]\n",
       [](const UserSettings& s) { EXPECT_EQ(s.proxy.bypass_list, (std::vector<std::string>{"a", "1", "true", "~"})); }},
      {"nested list item", "proxy:\n  bypass_list:\n  - [a]\n", {}, "proxy.bypass_list.0: invalid type: sequence, expected a string"},
      {"map as list", "tun:\n  dns_hijack: {a: b}\n", {}, "invalid type: map, expected a sequence"},
      {"aliases", "proxy:\n  bypass_list: &shared [one, two]\ntun:\n  dns_hijack: *shared\n",
       [](const UserSettings& s) { EXPECT_EQ(s.tun.dns_hijack, (std::vector<std::string>{"one", "two"})); }},
  };
  for (const YamlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_user_settings_yaml(c.yaml);
    if (c.check) {
      // ASSERT, because the check needs a record to look at. It leaves the whole test, so the rows
      // after a failing one are not run.
      ASSERT_TRUE(read.has_value()) << read.error();
      c.check(*read);
    } else {
      ASSERT_FALSE(read.has_value());
      // Only a part of the message is compared, which lets a row leave out the path in front and
      // the position behind.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

// The missing general section is filled when the text is read, with the language LANG gives at
// that moment. The same file would read as en-US under an English LANG.
TEST(SettingsYaml, OnlyUiSectionTakesLanguageFromLangAtReading) {
  const std::string text = "ui:\n  mode: professional\n  sidebar_collapsed: true\n";
  ScopedEnv env("LANG", "zh_CN.UTF-8");
  auto read = read_user_settings_yaml(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ui.mode, "professional");
  EXPECT_TRUE(read->ui.sidebar_collapsed);
  EXPECT_EQ(read->general.language, "zh-CN");
  // Sections absent from the text equal their own default functions, so nothing from the ui
  // section spills into them.
  EXPECT_EQ(read->proxy, default_proxy_settings());
  EXPECT_EQ(read->tun, default_tun_settings());
}

// LANG need not be fixed here: the language is set by hand, written out and read back, so its
// default plays no part.
TEST(SettingsYaml, WriteThenReadKeepsEveryField) {
  UserSettings settings;
  settings.general.language = "123456";  // a numeric text must stay a text
  settings.general.theme_mode = "";
  // A line break inside a scalar must survive the writer's choice of style.
  settings.general.log_level = "two\nlines";
  // Written plain, "#x" would turn into a comment, "a: b" into a mapping, and " padded " would
  // lose its outer spaces.
  settings.proxy.bypass_list = {" padded ", "null", "yes", "#x", "a: b"};
  settings.tun.dns_hijack = {};
  settings.tun.interface_name = "it's \"quoted\"";
  // Only x is set, so one record covers both spellings of a position: a number, and null for the y
  // left unset.
  settings.ui.window_state.x = -32000;
  // Zero is kept as it is, since reading and writing check the type of a number and not whether it
  // makes sense as a window size.
  settings.ui.window_state.width = 0;
  auto text = write_user_settings_yaml(settings);
  ASSERT_TRUE(text.has_value());
  // The comparison at the end would not catch missing quotes, because this reader takes a bare
  // 123456 as a text too. The written form is therefore checked by itself.
  EXPECT_NE(text->find("  language: '123456'\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  dns_hijack: []\n"), std::string::npos);
  EXPECT_NE(text->find("    x: -32000\n    y: null\n"), std::string::npos);
  auto back = read_user_settings_yaml(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, settings);
}

// The record has no place for keys it does not know, so reading a file and writing it again loses
// them, both at the top level and inside a section.
TEST(SettingsYaml, UnknownKeysAreDroppedOnWrite) {
  auto read = read_user_settings_yaml("version: 3\ngeneral:\n  theme_mode: dark\n  colour: red\n");
  ASSERT_TRUE(read.has_value());
  auto text = write_user_settings_yaml(*read);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("version"), std::string::npos);
  EXPECT_EQ(text->find("colour"), std::string::npos);
  // A known key from the same section must still be there, or an empty output would pass the two
  // checks above.
  EXPECT_NE(text->find("theme_mode: dark"), std::string::npos);
}

// ---- JSON ----

struct JsonCase {
  std::string name;
  std::string json;
  // Runs on the record read from text; the loop then requires the one read from a parsed value to
  // be equal.
  std::function<void(const UserSettings&)> check;
  std::string error = {};
};

// JSON is typed more strictly than the YAML file: a number is no text here, while YAML reads
// `language: 123` as "123". Null is refused for a section and for a text, but stands for an unset
// position. A port of 0 reads well, because only its type and range are checked at this stage.
TEST(SettingsJson, RecordReadingRules) {
  ScopedEnv env("LANG", "en_US.UTF-8");
  const UserSettings defaults = default_user_settings();
  // A record or section may also be an array, whose entries fill the fields in order. It may be
  // short, with defaults for the rest, but not too long: four sections exist, so a fifth entry is
  // refused. Objects and arrays can be nested in each other.
  const std::vector<JsonCase> cases = {
      {"empty object", "{}", [defaults](const UserSettings& s) { EXPECT_EQ(s, defaults); }},
      {"partial section", R"({"general": {"theme_mode": "dark"}, "version": 2})",
       [defaults](const UserSettings& s) {
         EXPECT_EQ(s.general.theme_mode, "dark");
         // The section is given in part, so its other keys take their defaults, just as the
         // missing sections do.
         EXPECT_EQ(s.general.log_level, "info");
         EXPECT_EQ(s.proxy, defaults.proxy);
       }},
      {"null section", R"({"general": null})", {}, "invalid type: null, expected struct GeneralSettings"},
      {"null text", R"({"general": {"language": null}})", {}, "invalid type: null, expected a string"},
      {"number as text", R"({"general": {"language": 5}})", {}, "invalid type: integer `5`, expected a string"},
      {"string port", R"({"proxy": {"mixed_port": "7890"}})", {}, "invalid type: string \"7890\", expected u16"},
      {"large port", R"({"proxy": {"mixed_port": 70000}})", {}, "invalid value: integer `70000`, expected u16"},
      {"negative port", R"({"proxy": {"mixed_port": -1}})", {}, "invalid value: integer `-1`, expected u16"},
      {"fraction port", R"({"proxy": {"mixed_port": 7890.5}})", {}, "invalid type: floating point `7890.5`, expected u16"},
      {"zero port reads", R"({"proxy": {"mixed_port": 0}})", [](const UserSettings& s) { EXPECT_EQ(s.proxy.mixed_port, 0); }},
      {"number as flag", R"({"general": {"auto_launch": 1}})", {}, "expected a boolean"},
      {"null position", R"({"ui": {"window_state": {"x": null, "y": -5}}})",
       [](const UserSettings& s) {
         EXPECT_FALSE(s.ui.window_state.x.has_value());
         EXPECT_EQ(s.ui.window_state.y, -5);
       }},
      {"list of non-strings", R"({"proxy": {"bypass_list": ["a", 1]}})", {}, "expected a string"},
      {"positional", R"([{"language": "ko-KR"}])",
       [defaults](const UserSettings& s) {
         EXPECT_EQ(s.general.language, "ko-KR");
         EXPECT_EQ(s.ui, defaults.ui);
       }},
      {"positional mixed", R"({"ui": ["professional", false, true, true, true, 2, "top-left", [800, 600, 10]]})",
       [](const UserSettings& s) {
         EXPECT_EQ(s.ui.mode, "professional");
         EXPECT_FALSE(s.ui.show_traffic_graph);
         // The inner array [800, 600, 10] gives width, height and x in that order, and as it ends
         // there, y stays unset.
         EXPECT_EQ(s.ui.window_state.height, 600u);
         EXPECT_EQ(s.ui.window_state.x, 10);
         EXPECT_FALSE(s.ui.window_state.y.has_value());
       }},
      {"positional too long", R"([{}, {}, {}, {}, {}])", {}, "trailing characters"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same rules hold for a parsed argument and for text, which adds the position.
    auto from_text = user_settings_from_json_text(c.json);
    // Json::parse throws on malformed text, so each row must be well-formed JSON. Inputs that only
    // a text can get wrong, such as a repeated key, are in TextFormRefusals.
    auto from_value = user_settings_from_json(Json::parse(c.json));
    if (c.check) {
      ASSERT_TRUE(from_text.has_value()) << from_text.error();
      ASSERT_TRUE(from_value.has_value()) << from_value.error();
      c.check(*from_text);
      // The row's check looked at one record only; this equality carries its result over to the
      // other way of reading.
      EXPECT_EQ(*from_text, *from_value);
    } else {
      ASSERT_FALSE(from_text.has_value());
      ASSERT_FALSE(from_value.has_value());
      EXPECT_NE(from_text.error().find(c.error), std::string::npos) << from_text.error();
      EXPECT_NE(from_text.error().find(" at line 1 column "), std::string::npos) << from_text.error();
      // For too many array entries the wording is fixed only for text. The parsed value must be
      // refused as well, but its message is left open.
      if (c.error != "trailing characters") {
        EXPECT_NE(from_value.error().find(c.error), std::string::npos) << from_value.error();
      }
    }
  }
}

// Errors that exist only while reading a text: a repeated key, something after the value, no value
// at all, and a byte order mark in front, which is not skipped. The last row spreads over lines to
// show that the position follows the text: "big" stands on the third.
TEST(SettingsJson, TextFormRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"general": {}, "general": {}})", "duplicate field `general` at line 1"},
      {"{} {}", "trailing characters at line 1"},
      {"", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"tun\": {\n    \"mtu\": \"big\"\n  }\n}", "invalid type: string \"big\", expected u32 at line 3"},
  };
  for (const auto& [text, error] : cases) {
    auto read = user_settings_from_json_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().find(error), std::string::npos) << read.error();
  }
  // Blanks, tabs and line breaks around the value are allowed, unlike a second value after it.
  EXPECT_TRUE(user_settings_from_json_text(" \t\r\n{}\n ").has_value());
}

TEST(SettingsJson, FormAndExportText) {
  ScopedEnv env("LANG", "en_US.UTF-8");
  const UserSettings defaults = default_user_settings();
  const Json form = to_json(defaults);
  std::vector<std::string> keys;
  for (const auto& [key, value] : form.items()) keys.push_back(key);
  // These names are in alphabetical order anyway, so they do not prove that the form keeps its own
  // order. The window state below does: sorted by name, fullscreen would come first and not width.
  EXPECT_EQ(keys, (std::vector<std::string>{"general", "proxy", "tun", "ui"}));
  EXPECT_EQ(form["ui"]["window_state"].dump(),
            R"({"width":1000,"height":700,"x":null,"y":null,"maximized":false,"fullscreen":false})");
  // A port is written as a bare number, without quotes or a fraction.
  EXPECT_EQ(form["proxy"]["mixed_port"].dump(), "7890");

  auto text = export_settings_text(defaults);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\n  \"general\": {\n    \"language\": \"en-US\",\n"));
  // The text ends right after the outer brace, with no line break, and the indentation is two
  // spaces for each level.
  EXPECT_TRUE(text->ends_with("\n  }\n}"));
  UserSettings changed = defaults;
  // An empty list must stay on one line as [] and not be spread over two or left out.
  changed.tun.dns_hijack.clear();
  EXPECT_NE(export_settings_text(changed)->find("\"dns_hijack\": [],\n"), std::string::npos);
}

// ---- Patches ----

struct PatchCase {
  std::string name;
  std::string json;
  // Gets the record before and after the patch, so that a row can also state what must not have
  // changed.
  std::function<void(const UserSettings& before, const UserSettings& after)> check;
  std::string error = {};
};

// A patch differs from a record in what is missing: an absent or null key leaves the stored value
// alone instead of bringing back the default.
TEST(SettingsPatchJson, ReadingAndApplying) {
  ScopedEnv env("LANG", "en_US.UTF-8");
  UserSettings stored;
  // The stored record differs from the defaults, so that "left alone" and "reset" give different
  // results: an untouched log level is "warn", a reset one would be "info".
  stored.general.log_level = "warn";
  stored.ui.window_state = WindowState{1280, 900, 5, 6, true, false};
  // Array forms must have their full length here, unlike those of a record: four entries for the
  // patch, seven for general, eight for tun, with null for what stays. A window state is taken
  // whole, so {"width": 800} brings back height 700 and drops the stored position. 1e3 is refused
  // for mtu although it equals 1000, because it is written as a floating point number.
  const std::vector<PatchCase> cases = {
      {"empty", "{}", [](const UserSettings& b, const UserSettings& a) { EXPECT_EQ(a, b); }},
      {"null sections", R"({"general": null, "proxy": null, "tun": null, "ui": null})",
       [](const UserSettings& b, const UserSettings& a) { EXPECT_EQ(a, b); }},
      {"null key", R"({"general": {"log_level": null}})",
       [](const UserSettings&, const UserSettings& a) { EXPECT_EQ(a.general.log_level, "warn"); }},
      {"one key", R"({"general": {"log_level": "debug", "colour": 1}, "extra": true})",
       [](const UserSettings& b, const UserSettings& a) {
         EXPECT_EQ(a.general.log_level, "debug");
         // Starts from the record before the patch and changes the one key, so the comparison
         // covers every other field, and the unknown keys "colour" and "extra" are seen to have no
         // effect.
         UserSettings expected = b;
         expected.general.log_level = "debug";
         EXPECT_EQ(a, expected);
       }},
      {"empty list", R"({"proxy": {"bypass_list": []}})",
       [](const UserSettings& b, const UserSettings& a) {
         // An empty list is a value like any other: it clears the stored entries, where null would
         // have kept them.
         EXPECT_TRUE(a.proxy.bypass_list.empty());
         EXPECT_EQ(a.proxy.mixed_port, b.proxy.mixed_port);
       }},
      {"list replaced whole", R"({"tun": {"dns_hijack": ["tcp://1.1.1.1:53"]}})",
       [](const UserSettings&, const UserSettings& a) {
         // The stored default "any:53" is gone, so the new list takes its place and is not added
         // to it.
         EXPECT_EQ(a.tun.dns_hijack, (std::vector<std::string>{"tcp://1.1.1.1:53"}));
       }},
      {"window state whole", R"({"ui": {"window_state": {"width": 800}}})",
       [](const UserSettings&, const UserSettings& a) { EXPECT_EQ(a.ui.window_state, (WindowState{800, 700, {}, {}, false, false})); }},
      {"array form", R"([null, {"mode": "global"}, null, null])",
       [](const UserSettings&, const UserSettings& a) { EXPECT_EQ(a.proxy.mode, "global"); }},
      {"section array form", R"({"general": [null, "dark", null, null, null, null, null]})",
       [](const UserSettings&, const UserSettings& a) { EXPECT_EQ(a.general.theme_mode, "dark"); }},
      {"zero column reads", R"({"ui": {"proxy_layout_column": 0}})",
       [](const UserSettings&, const UserSettings& a) { EXPECT_EQ(a.ui.proxy_layout_column, 0); }},
      {"short array", "[null, null, null]", {}, "invalid length 3, expected struct SettingsPatch with 4 elements"},
      {"long array", "[null, null, null, null, null]", {}, "invalid length 5, expected fewer elements in array"},
      {"short section array", R"({"tun": [null]})", {}, "expected struct TunSettingsPatch with 8 elements"},
      {"port out of range", R"({"proxy": {"mixed_port": 70000}})", {}, "invalid value: integer `70000`, expected u16"},
      {"port as text", R"({"proxy": {"mixed_port": "7890"}})", {}, "expected u16"},
      {"flag as number", R"({"general": {"auto_launch": 1}})", {}, "expected a boolean"},
      {"column out of range", R"({"ui": {"proxy_layout_column": 300}})", {}, "expected u8"},
      {"exponent", R"({"tun": {"mtu": 1e3}})", {}, "floating point"},
      {"whole patch null", "null", {}, "invalid type: null, expected struct SettingsPatch"},
      {"section of wrong type", R"({"proxy": true})", {}, "expected struct ProxySettingsPatch"},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = settings_patch_from_json(Json::parse(c.json));
    if (c.check) {
      ASSERT_TRUE(patch.has_value()) << patch.error();
      // Works on a copy, since the patch changes the record in place and every row must start from
      // the same stored one.
      UserSettings after = stored;
      apply_settings_patch(after, *patch);
      c.check(stored, after);
    } else {
      ASSERT_FALSE(patch.has_value());
      EXPECT_NE(patch.error().find(c.error), std::string::npos) << patch.error();
    }
  }
}

}  // namespace
}  // namespace pelio
