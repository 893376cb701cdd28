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
  const CustomRules rules{{"x"}, {"y", ""}, {"z"}};
  EXPECT_EQ(parse_custom_rules(custom_rules_to_text(rules)), rules);
}

TEST(MihomoCustomRulesText, ReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<CustomRules> expected;
  };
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

class MihomoCustomRulesFile : public test::MihomoTest {};

TEST_F(MihomoCustomRulesFile, LoadOutcomes) {
  auto missing = load_custom_rules();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, CustomRules{});

  const CustomRules saved{{"p"}, {"a"}, {"d"}};
  EXPECT_TRUE(write_custom_rules_file(saved).error().message_text().starts_with("Failed to save custom rules: "));
  fs::create_directories(data_dir());  // the writer makes no folder
  ASSERT_TRUE(write_custom_rules_file(saved).has_value());
  EXPECT_EQ(load_custom_rules(), saved);

  write_file(rules_file(), R"({"prepend": []})");
  auto no_append = load_custom_rules();
  ASSERT_FALSE(no_append.has_value());
  EXPECT_EQ(no_append.error().code(), "E3003");
  EXPECT_EQ(no_append.error().message_text(), "Failed to parse custom rules: missing field `append` at line 1 column 15");

  write_file(rules_file(), R"({"prepend": [], "append": []}x)");
  EXPECT_TRUE(load_custom_rules().error().message_text().starts_with("Failed to parse custom rules: trailing characters"));

  fs::remove(rules_file());
  fs::create_directories(rules_file());
  EXPECT_TRUE(load_custom_rules().error().message_text().starts_with("Failed to read custom rules: "));
}

TEST_F(MihomoCustomRulesFile, NoDataFolder) {
  set_global_app_handle(nullptr);
  EXPECT_EQ(custom_rules_path().error().message_text(), "Cannot determine data directory");
  EXPECT_EQ(load_custom_rules().error().code(), "E3003");
  EXPECT_FALSE(write_custom_rules_file(CustomRules{}).has_value());
}

}  // namespace
}  // namespace pelio
