// The access list of the window "main" and the decision it makes for each call.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "assets/access_list.h"
#include "shell/access.h"

namespace pelio {
namespace {

// Pins down the resolved access list of the program and the decisions drawn from it. One test
// reads the list as plain data and counts its grants by plugin. The next passes the same list,
// with a predicate that recognises `own_origin`, to `access_list_check` and calls the resulting
// function, which returns nothing for an admitted call and the refusal text for a refused one. The
// last test covers the label patterns on their own, without the list.
constexpr const char* own_origin = "pelio://localhost";

// The numbers are exact, so a grant added or lost anywhere fails here. A deliberate change of the
// list has to update both the totals and the row of its plugin: the rows add up to 168 keys and
// 205 grants.
TEST(AccessList, ResolvedGrantsOfTheMainWindow) {
  const AccessList& list = app_access_list();
  struct Count {
    std::size_t keys = 0;
    std::size_t grants = 0;
  };
  std::map<std::string, Count> by_plugin;
  std::size_t grants = 0;
  for (const auto& [key, key_grants] : list.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // "plugin:" is 7 characters long, so in "plugin:window|set_size" the bar stands at 13 and 13 -
    // 7 = 6 characters give "window".
    const std::string plugin = key.substr(7, key.find('|') - 7);
    by_plugin[plugin].keys += 1;
    by_plugin[plugin].grants += key_grants.size();
    grants += key_grants.size();
    for (const CommandGrant& g : key_grants) {
      EXPECT_EQ(g.origin, CommandGrant::Origin::Local) << key;
      EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      EXPECT_FALSE(g.scope_id.has_value()) << key;
    }
  }
  EXPECT_EQ(list.allowed.size(), 168u);
  EXPECT_EQ(grants, 205u);
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"app", {7, 7}},         {"event", {4, 4}},  {"fs", {26, 33}},   {"image", {5, 5}},   {"menu", {22, 22}},
      {"notification", {16, 20}}, {"opener", {2, 2}}, {"path", {8, 8}}, {"resources", {1, 1}}, {"share", {3, 3}},
      {"tray", {11, 11}},      {"vpn", {27, 27}},  {"webview", {5, 5}}, {"window", {31, 57}},
  };
  // Must come before the loop: the loop visits just the expected names, so this is what catches an
  // extra plugin, and its `operator[]` would add a zero entry for an absent one and change the
  // size.
  ASSERT_EQ(by_plugin.size(), expected.size());
  for (const auto& [plugin, counts] : expected) {
    EXPECT_EQ(by_plugin[plugin].keys, counts.first) << plugin;
    EXPECT_EQ(by_plugin[plugin].grants, counts.second) << plugin;
  }
  // One key can hold several grants, which is why "window" has 31 keys but 57 grants.
  EXPECT_EQ(list.allowed.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(list.allowed.at("plugin:window|set_size").size(), 1u);
  EXPECT_EQ(list.allowed.at("plugin:fs|mkdir").size(), 2u);
  EXPECT_EQ(list.allowed.at("plugin:fs|scope-app-recursive").size(), 1u);
  EXPECT_TRUE(list.allowed.contains("plugin:app|framework_version"));
  // With no denied keys, the refusals in the decision table come from an absent grant or from the
  // caller. The false flag below goes with application commands being admitted there although
  // every key of the list begins with "plugin:".
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.command_scopes.empty());
  EXPECT_FALSE(list.checks_app_commands);

  ASSERT_EQ(list.plugin_scopes.size(), 2u);
  const ScopeValue download = {{"path", "$DOWNLOAD"}}, download_items = {{"path", "$DOWNLOAD/*"}};
  // Compared as a vector, so order and repetition count: the same pair of download paths is
  // expected twice, not merged.
  EXPECT_EQ(list.plugin_scopes.at("fs").allow, (std::vector<ScopeValue>{download, download_items, download, download_items}));
  EXPECT_EQ(list.plugin_scopes.at("opener").allow.size(), 4u);
  EXPECT_TRUE(list.plugin_scopes.at("fs").deny.empty());
}

TEST(AccessList, DecisionTable) {
  const AccessList& list = app_access_list();
  const auto is_own = [](std::string_view origin) { return origin == own_origin; };
  const AccessCheck check = access_list_check(list, is_own);
  struct Case {
    const char* what;
    const char* command;
    Caller caller;
    bool admitted;
  };
  // Each of the other callers differs from this one in a single field (label, origin or the final
  // flag, which is false for a frame), so a refusal can be traced to that field.
  const Caller main{"main", own_origin, true};
  const Caller browser{"isolated_browser_0", own_origin, true};
  const Caller remote{"main", "https://shop.example", true};
  const Caller frame{"main", own_origin, false};
  const Caller no_origin{"main", "", true};
  // An unknown application command is admitted because this check decides access, not whether the
  // command exists. Plugin keys need an exact match: "start_vpn" does not stand in for "startVpn",
  // and one trailing space is enough for a refusal.
  const Case cases[] = {
      {"granted key from main", "plugin:window|minimize", main, true},
      {"granted twice", "plugin:window|is_maximized", main, true},
      {"event listen", "plugin:event|listen", main, true},
      {"vpn camelCase", "plugin:vpn|startVpn", main, true},
      {"fs scope key", "plugin:fs|scope-app-index", main, true},
      {"application command", "get_version", main, true},
      {"unknown application command", "no_such_command", main, true},
      {"in-app browser window", "plugin:window|minimize", browser, false},
      {"in-app browser, application command", "get_version", browser, false},
      {"in-app browser, login", "login", browser, false},
      {"remote page of main", "plugin:event|listen", remote, false},
      {"remote page, application command", "get_version", remote, false},
      {"frame inside main", "plugin:event|listen", frame, false},
      {"frame, application command", "get_version", frame, false},
      {"no origin", "get_version", no_origin, false},
      {"window hide", "plugin:window|hide", main, false},
      {"window maximize", "plugin:window|maximize", main, false},
      {"opener open_path", "plugin:opener|open_path", main, false},
      {"os", "plugin:os|arch", main, false},
      {"shell", "plugin:shell|open", main, false},
      {"window-state", "plugin:window-state|filename", main, false},
      {"vpn snake_case", "plugin:vpn|start_vpn", main, false},
      {"key compared exactly", "plugin:window|minimize ", main, false},
      {"empty plugin key", "plugin:", main, false},
  };
  for (const auto& c : cases) {
    const auto refusal = check(c.command, c.caller);
    if (c.admitted) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << refusal.value_or("");
    } else {
      // Has to be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(refusal.has_value()) << c.what;
      EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL") << c.what;
    }
  }
  EXPECT_EQ(check("plugin:window|minimize", browser), "Command plugin:window|minimize not allowed by ACL");
}

// A pattern has to cover the whole label: "*_1" rejects "a_1x" because of the trailing x. A star
// may take nothing or run across underscores, so in "*_*_1" against "a_b_c_1" the second one takes
// "b_c". A question mark takes exactly one character, which leaves "min" too short for "m?in".
TEST(AccessList, WindowPatternsAreGlobs) {
  const struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},       {"main", "main2", false},     {"main", "mai", false},
      {"main", "", false},          {"*", "", true},              {"*", "isolated_browser_3", true},
      {"isolated_browser_*", "isolated_browser_12", true},        {"isolated_browser_*", "main", false},
      {"m?in", "main", true},       {"m?in", "min", false},       {"*_*_1", "a_b_c_1", true},
      {"*_1", "a_1x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

}  // namespace
}  // namespace pelio
