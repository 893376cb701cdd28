/*
 * Tests the user's custom rule lists as JSON text, as rules to be checked, and as a file in the
 * data folder. The text and check tests pass literal values to free functions, so they need no
 * folder. The file tests run in the shared test world and depend on their order of steps: a load
 * before anything is saved, a save before the folder exists, then a good save, and last the
 * damaged files. An absent file gives empty lists, while one that can't be read or parsed gives an
 * error.
 */
#include <gtest/gtest.h>

#include "config/mihomo/custom_rules.h"
#include "mihomo_fixture.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

TEST(MihomoCustomRulesText, WrittenForm) {
  EXPECT_EQ(custom_rules_to_text(CustomRules{{"DOMAIN,a.example,DIRECT"}, {}, {}}),
            "{\n"
            "  \"prepend\": [\n"
            "    \"DOMAIN,a.example,DIRECT\"\n"
            "  ],\n"
            "  \"append\": [],\n"
            "  \"delete\": []\n"
            "}");
  EXPECT_EQ(custom_rules_to_text(CustomRules{{}, {"A", "B"}, {"\"quoted\" \\ 规则"}}),
            "{\n"
            "  \"prepend\": [],\n"
            "  \"append\": [\n"
            "    \"A\",\n"
            "    \"B\"\n"
            "  ],\n"
            "  \"delete\": [\n"
            "    \"\\\"quoted\\\" \\\\ 规则\"\n"
            "  ]\n"
            "}");
  // The blank second entry of "append" has to survive the round trip: neither the writer nor the
  // reader drops it, and refusing it is left to check_custom_rules.
  const CustomRules rules{{"x"}, {"y", ""}, {"z"}};
  EXPECT_EQ(parse_custom_rules(custom_rules_to_text(rules)), rules);
}

TEST(MihomoCustomRulesText, ReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<CustomRules> expected;
  };
  // "prepend" and "append" are required, "delete" may be absent but not null. Key names are
  // case-sensitive: "Prepend" is skipped as an unknown key, while a second "prepend" refuses the
  // whole text.
  const Case cases[] = {
      {R"({"prepend": ["a"], "append": []})", CustomRules{{"a"}, {}, {}}},
      {R"({"append": [], "prepend": [], "delete": ["d"], "note": {"x": 1}})", CustomRules{{}, {}, {"d"}}},
      {R"({"prepend": []})", std::nullopt},
      {R"({"prepend": [], "append": null})", std::nullopt},
      {R"({"prepend": [], "append": [], "delete": null})", std::nullopt},
      {R"({"Prepend": [], "prepend": [], "append": []})", CustomRules{}},
      {R"({"prepend": [], "append": [], "prepend": []})", std::nullopt},
      {R"({"prepend": [], "append": []} [])", std::nullopt},
      {R"({"prepend": [1], "append": []})", std::nullopt},
      {R"([[], []])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = parse_custom_rules(c.text);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text << (read ? "" : ": " + read.error());
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(MihomoCustomRulesCheck, FieldsCannotBeInjected) {
  struct Case {
    CustomRules rules;
    std::string_view refusal;  // empty: accepted
  };
  // A refusal names the list and the entry's place counted from zero: a good rule followed by an
  // empty one gives "prepend[1]". The text with a NUL passes its length of 17, because the string
  // would otherwise end at the NUL as "DOMAIN,a" and the case would test a missing field.
  const Case cases[] = {
      {{{"DOMAIN-SUFFIX,example.com,DIRECT", "MATCH,Proxy"}, {"IP-CIDR6,2001:db8::/32,🇯🇵 日本"}, {"ads.example"}}, ""},
      {{{"DOMAIN-REGEX,^ads\\.,REJECT", "DST-PORT, 443 ,REJECT-DROP"}, {}, {}}, ""},
      // a comma in the typed value adds a field: an options field, or a second policy
      {{{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"}, {}, {}}, "prepend[0]: a rule is TYPE,PAYLOAD,POLICY"},
      {{{}, {"DOMAIN,a.example,REJECT,DIRECT"}, {}}, "append[0]: a rule is TYPE,PAYLOAD,POLICY"},
      {{{"MATCH,DIRECT,REJECT"}, {}, {}}, "prepend[0]: a MATCH rule is MATCH,POLICY"},
      // a line break would start a new rule (or a new key) in the written configuration
      {{{"DOMAIN,a.example\nMATCH,REJECT,DIRECT"}, {}, {}}, "prepend[0]: contains a line break"},
      {{{"DOMAIN,a.example\r,DIRECT"}, {}, {}}, "prepend[0]: contains a line break"},
      {{{"DOMAIN,a\u2028b,DIRECT"}, {}, {}}, "prepend[0]: contains a line break"},
      {{{"DOMAIN,a\u0085b,DIRECT"}, {}, {}}, "prepend[0]: contains a line break"},
      {{{std::string("DOMAIN,a\0b,DIRECT", 17)}, {}, {}}, "prepend[0]: contains a line break"},
      {{{"DOMAIN, ,DIRECT"}, {}, {}}, "prepend[0]: the payload is blank"},
      {{{"DOMAIN,a.example,"}, {}, {}}, "prepend[0]: the policy is blank"},
      {{{"MATCH,"}, {}, {}}, "prepend[0]: the policy is blank"},
      {{{"domain: x,a,DIRECT"}, {}, {}}, "prepend[0]: the rule type is not a type name"},
      {{{"DOMAIN,ok.example,DIRECT", ""}, {}, {}}, "prepend[1]: a rule is TYPE,PAYLOAD,POLICY"},
      // a blank delete pattern is contained in every rule: it would remove them all
      {{{}, {}, {"ads.example", ""}}, "delete[1]: a blank pattern would remove every rule"},
      {{{}, {}, {"a\nb"}}, "delete[0]: contains a line break"},
  };
  for (const Case& c : cases) {
    const auto checked = check_custom_rules(c.rules);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error());
    } else {
      // Stops the test here on a wrongly accepted rule, as the next line needs a result that holds
      // an error.
      ASSERT_FALSE(checked.has_value()) << c.refusal;
      EXPECT_TRUE(checked.error().starts_with(c.refusal)) << checked.error();
    }
  }
}

class MihomoCustomRulesFile : public test::MihomoTest {};

TEST_F(MihomoCustomRulesFile, LoadOutcomes) {
  auto missing = load_custom_rules();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, CustomRules{});

  const CustomRules saved{{"p"}, {"a"}, {"d"}};
  // Has to come before the folder is made, which is what makes this save fail.
  EXPECT_TRUE(write_custom_rules_file(saved).error().message_text().starts_with("Failed to save custom rules: "));
  fs::create_directories(data_dir());  // the writer makes no folder
  ASSERT_TRUE(write_custom_rules_file(saved).has_value());
  EXPECT_EQ(load_custom_rules(), saved);
  // The account's alone, as every file of the data folder.
  EXPECT_EQ(fs::status(rules_file()).permissions() & fs::perms::all, private_file_mode);

  write_file(rules_file(), R"({"prepend": []})");
  auto no_append = load_custom_rules();
  ASSERT_FALSE(no_append.has_value());
  EXPECT_EQ(no_append.error().code(), "E3003");
  // Column 15 is the closing brace of the 15-character text: a missing field is known only once
  // the object ends.
  EXPECT_EQ(no_append.error().message_text(), "Failed to parse custom rules: missing field `append` at line 1 column 15");

  write_file(rules_file(), R"({"prepend": [], "append": []}x)");
  EXPECT_TRUE(load_custom_rules().error().message_text().starts_with("Failed to parse custom rules: trailing characters"));

  fs::remove(rules_file());
  // A folder in the file's place exists but can't be read, so the load reports an error and not
  // the empty lists of an absent file.
  fs::create_directories(rules_file());
  EXPECT_TRUE(load_custom_rules().error().message_text().starts_with("Failed to read custom rules: "));
}

TEST_F(MihomoCustomRulesFile, NoDataFolder) {
  // With no app handle there is no data directory to look in, and the load fails too: "no folder"
  // is kept apart from "no file yet".
  set_global_app_handle(nullptr);
  EXPECT_EQ(custom_rules_path().error().message_text(), "Cannot determine data directory");
  EXPECT_EQ(load_custom_rules().error().code(), "E3003");
  EXPECT_FALSE(write_custom_rules_file(CustomRules{}).has_value());
}

}  // namespace
}  // namespace pelio
