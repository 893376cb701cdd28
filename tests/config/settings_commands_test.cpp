/*
 * Sends the settings commands through a Dispatcher and checks both the answer and the files left
 * in a temporary data home. One helper waits for the answer and thinner ones sort it into a
 * success, an AppError record or a plain argument error; only the concurrency test invokes
 * directly, to have two commands under way at once. Refusals come in two layers: an argument of
 * the wrong shape fails the argument check, while a value of the right shape that is not allowed,
 * or an import text that cannot be read, gives E3003.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/settings/settings_json.h"
#include "config/settings/settings_yaml.h"
#include "lib/dispatcher.h"
#include "settings_fixture.h"
#include "state/app_state.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsCommands : public test::SettingsTest {
 protected:
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one. With no answer the test is marked failed and goes on
  // with an empty one.
  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }

  // The text is parsed only on success, since an argument error is not JSON and the parse would
  // throw. A null result is therefore either a command that answers null or a failure already
  // reported here.
  Json ok(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }

  // A rejection with an AppError's text form.
  Json app_error(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name;
    // With exceptions turned off, text that is no JSON gives a discarded value, so the is_object
    // check below fails with the text shown instead of the test ending in an exception.
    auto record = Json::parse(answer.text, nullptr, false);
    EXPECT_TRUE(record.is_object()) << answer.text;
    return record;
  }

  // A rejection by the argument check: a plain text, no AppError.
  std::string argument_error(std::string_view name, Json args) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_TRUE(answer.text.starts_with("invalid args `")) << answer.text;
    return answer.text;
  }

  // Goes through the typed record to Json, so that what is on disk compares directly with a
  // command's answer.
  Json stored() const { return to_json(read_user_settings_yaml(read_file(settings_file())).value()); }

  // The base class is constructed before this member, so the application handle and the data home
  // are in place before the dispatcher exists. gtest builds a new fixture for each test, so no
  // AppState is shared between them.
  Dispatcher dispatcher_{std::make_shared<AppState>()};
};

// Reading alone writes the main file on a first start, but makes no backup.
TEST_F(SettingsCommands, FirstStartReadsDefaults) {
  const Json settings = ok("get_settings");
  EXPECT_EQ(settings, to_json(default_user_settings()));
  // Compares the raw text, since the parsed comparison above would not notice added spaces or line
  // breaks.
  EXPECT_EQ(call("get_settings").text, to_json(default_user_settings()).dump());  // compact
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(backup_file()));
  EXPECT_EQ(ok("get_window_state").dump(),
            R"({"width":1000,"height":700,"x":null,"y":null,"maximized":false,"fullscreen":false})");
}

TEST_F(SettingsCommands, ExportImportRoundTrip) {
  // The values are picked to be easy to lose on the way: "123" must come back from the YAML file
  // as a text, and -4 needs a signed position.
  ok("patch_settings", {{"patch", {{"general", {{"theme_mode", "dark"}, {"language", "ja-JP"}}},
                                   {"proxy", {{"bypass_list", Json::array({"localhost", "123"})}}},
                                   {"ui", {{"window_state", {{"x", -4}, {"y", 20}}}}}}}});
  const Json before = ok("get_settings");
  // The answer is a JSON string whose content is itself JSON text, so parsing the answer takes off
  // only the outer layer.
  const Json exported = ok("export_settings");
  ASSERT_TRUE(exported.is_string());
  const std::string text = exported.get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"general\": {"));
  EXPECT_FALSE(text.ends_with("\n"));

  // Puts the defaults back first, so the values seen after the import can only come from the
  // exported text.
  ok("reset_settings");
  EXPECT_EQ(ok("get_settings"), to_json(default_user_settings()));
  EXPECT_EQ(ok("import_settings", {{"json", text}}), before);
  EXPECT_EQ(ok("get_settings"), before);
  EXPECT_EQ(stored(), before);
}

TEST_F(SettingsCommands, ImportFillsDefaultsAndRefusesBadInput) {
  // Stores a width other than the default of 1000; an import that merged into the stored record
  // would leave 1500 in the result.
  ok("save_window_state", {{"state", {{"width", 1500}}}});
  const Json imported = ok("import_settings", {{"json", R"({"general": {"theme_mode": "dark"}, "version": 7})"}});
  UserSettings expected;
  expected.general.theme_mode = "dark";
  EXPECT_EQ(imported, to_json(expected));  // the window state went back to its default too
  EXPECT_EQ(stored(), to_json(expected));

  // Both files are kept for comparison, because a refused import must neither write the settings
  // nor replace the backup.
  const std::string main_before = read_file(settings_file());
  const std::string backup_before = read_file(backup_file());
  struct Refusal {
    std::string json;
    std::string message;  // beginning of the E3003 message
  };
  // The first seven fail while the text is read and carry the parse prefix. The last two read
  // well, as 0 fits a u16 and 9 a u8, and are refused by validation, whose message starts with the
  // field's path. The list of five fails because a record in array form has four sections.
  const std::vector<Refusal> refusals = {
      {R"({"general": {}, "general": {}})", "Failed to parse settings: duplicate field `general` at line 1 column"},
      {R"({"general": null})", "Failed to parse settings: invalid type: null, expected struct GeneralSettings at line 1"},
      {R"({"proxy": {"mixed_port": "7890"}})", "Failed to parse settings: invalid type: string \"7890\", expected u16"},
      {R"({"proxy": {"mixed_port": 7890.5}})", "Failed to parse settings: invalid type: floating point"},
      {"{} {}", "Failed to parse settings: trailing characters"},
      {"", "Failed to parse settings: EOF while parsing"},
      {R"([{}, {}, {}, {}, {}])", "Failed to parse settings: trailing characters"},
      {R"({"proxy": {"mixed_port": 0}})", "proxy.mixed_port: 混合端口不能为 0"},
      {R"({"ui": {"proxy_layout_column": 9}})", "ui.proxy_layout_column: 代理页面列数必须在 1-8 之间"},
  };
  for (const Refusal& refusal : refusals) {
    const Json error = app_error("import_settings", {{"json", refusal.json}});
    EXPECT_EQ(error["code"], "E3003") << refusal.json;
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(refusal.message)) << error["message"];
  }
  EXPECT_EQ(read_file(settings_file()), main_before);
  EXPECT_EQ(read_file(backup_file()), backup_before);

  // A missing or non-string json argument never gets as far as E3003; it is answered in the
  // argument check's plain text.
  EXPECT_EQ(argument_error("import_settings", Json::object()),
            "invalid args `json` for command `import_settings`: command import_settings missing required key json");
  argument_error("import_settings", {{"json", Json::object()}});
}

TEST_F(SettingsCommands, SaveSettingsArgumentsAndValidation) {
  // An empty object is a complete argument: the missing sections are filled with defaults before
  // saving, and the answer is null.
  EXPECT_TRUE(ok("save_settings", {{"settings", Json::object()}}).is_null());
  EXPECT_EQ(stored(), to_json(default_user_settings()));

  EXPECT_EQ(argument_error("save_settings", Json::object()),
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  // The exact comparison also shows that no line or column follows the message, unlike in an
  // import, where there is a text to point into.
  EXPECT_EQ(argument_error("save_settings", {{"settings", {{"general", nullptr}}}}),
            "invalid args `settings` for command `save_settings`: invalid type: null, expected struct GeneralSettings");
  argument_error("save_settings", {{"settings", nullptr}});
  argument_error("save_settings", {{"settings", {{"tun", {{"mtu", -1}}}}}});

  // 9 fits the column's u8, so the argument check lets it through and validation, which allows 1
  // to 8, refuses it. The -1 above fails earlier, as no unsigned value can hold it.
  const Json error = app_error("save_settings", {{"settings", {{"ui", {{"proxy_layout_column", 9}}}}}});
  EXPECT_EQ(error["code"], "E3003");
  EXPECT_EQ(error["category"], "runtime");
  EXPECT_EQ(stored(), to_json(default_user_settings()));
}

TEST_F(SettingsCommands, PatchSettings) {
  ok("get_settings");
  const Json patched = ok("patch_settings", {{"patch", {{"general", {{"log_level", "debug"}}}}}});
  UserSettings expected;
  expected.general.log_level = "debug";
  EXPECT_EQ(patched, to_json(expected));
  EXPECT_EQ(stored(), patched);

  const std::string before = read_file(settings_file());
  // 9090 is a good port by itself but equals the stored controller port, so the clash shows only
  // once the patch is merged into the record. The file must stay as it was.
  const Json conflict = app_error("patch_settings", {{"patch", {{"proxy", {{"mixed_port", 9090}}}}}});
  EXPECT_EQ(conflict["code"], "E3003");
  EXPECT_EQ(conflict["message"], "proxy: 混合端口与控制器端口不能相同");
  EXPECT_EQ(read_file(settings_file()), before);

  EXPECT_EQ(app_error("patch_settings", {{"patch", {{"general", {{"language", "fr-FR"}}}}}})["code"], "E3003");
  EXPECT_EQ(app_error("patch_settings", {{"patch", {{"ui", {{"proxy_layout_column", 0}}}}}})["code"], "E3003");

  // Each of these fails while the patch is read: null, three entries where four sections are
  // needed, 70000 above 65535, a port as text, a number as flag, and 300 above 255.
  for (const Json& bad : {Json(nullptr), Json::array({nullptr, nullptr, nullptr}), Json{{"proxy", {{"mixed_port", 70000}}}},
                          Json{{"proxy", {{"mixed_port", "7890"}}}}, Json{{"general", {{"auto_launch", 1}}}},
                          Json{{"ui", {{"proxy_layout_column", 300}}}}}) {
    argument_error("patch_settings", {{"patch", bad}});
  }
  EXPECT_EQ(read_file(settings_file()), before);

  // In array form the entries stand for general, proxy, tun and ui in that order, and null leaves
  // a section alone.
  const Json positional = ok("patch_settings", {{"patch", Json::array({nullptr, {{"mode", "global"}}, nullptr, nullptr})}});
  EXPECT_EQ(positional["proxy"]["mode"], "global");
}

TEST_F(SettingsCommands, WindowState) {
  // A setting outside the window state, checked again near the end to show that saving window
  // states leaves it alone.
  ok("patch_settings", {{"patch", {{"general", {{"theme_mode", "dark"}}}}}});
  EXPECT_TRUE(ok("save_window_state", {{"state", {{"x", -32000}, {"y", -32000}, {"maximized", true}}}}).is_null());
  EXPECT_EQ(ok("get_window_state").dump(),
            R"({"width":1000,"height":700,"x":-32000,"y":-32000,"maximized":true,"fullscreen":false})");
  // The state is replaced and not merged: with only a width given, the position and the maximized
  // flag saved just before go back to their defaults.
  ok("save_window_state", {{"state", {{"width", 1280}}}});
  EXPECT_EQ(ok("get_window_state").dump(),
            R"({"width":1280,"height":700,"x":null,"y":null,"maximized":false,"fullscreen":false})");
  ok("save_window_state", {{"state", Json::array({0, 0})}});  // not validated
  EXPECT_EQ(ok("get_window_state")["width"], 0);
  EXPECT_EQ(ok("get_settings")["general"]["theme_mode"], "dark");

  const std::string before = read_file(settings_file());
  // The last one has seven entries for the six fields of a window state.
  for (const Json& bad : {Json{{"width", -1}}, Json{{"width", 1.5}}, Json{{"maximized", 1}}, Json("wide"),
                          Json::array({1, 2, 3, 4, 5, 6, 7})}) {
    argument_error("save_window_state", {{"state", bad}});
  }
  argument_error("save_window_state", Json::object());
  EXPECT_EQ(read_file(settings_file()), before);
}

TEST_F(SettingsCommands, ResetKeepsTheOldRecordAsBackup) {
  ok("patch_settings", {{"patch", {{"ui", {{"mode", "professional"}}}}}});
  const std::string changed = read_file(settings_file());
  EXPECT_EQ(ok("reset_settings"), to_json(default_user_settings()));
  EXPECT_EQ(read_file(backup_file()), changed);
  // The second reset backs up the defaults written by the first, so the two files become equal and
  // the patched record is in neither.
  ok("reset_settings");
  EXPECT_EQ(read_file(backup_file()), read_file(settings_file()));
}

TEST_F(SettingsCommands, BadFileFallsBackToBackup) {
  ok("patch_settings", {{"patch", {{"ui", {{"mode", "professional"}}}}}});
  ok("patch_settings", {{"patch", {{"ui", {{"sidebar_collapsed", true}}}}}});
  const Json from_backup = to_json(read_user_settings_yaml(read_file(backup_file())).value());
  // This is well-formed YAML and any scalar reads as a text, so it is the language value that is
  // refused, as in PatchSettings, and not the syntax.
  write_file(settings_file(), "general:\n  language: fr-FR\n");
  EXPECT_EQ(ok("get_settings"), from_backup);
}

// Two patches to different sections run without waiting for each other. If both read the same old
// record and then wrote it whole, one change would be lost.
TEST_F(SettingsCommands, ConcurrentPatchCommandsBothApply) {
  ok("get_settings");
  for (int round = 0; round < 10; ++round) {
    std::promise<CommandAnswer> first;
    std::promise<CommandAnswer> second;
    // Both values differ from those of the round before, so a lost patch cannot pass by luck: the
    // theme alternates, and the column runs 1 to 8, then 1 and 2, all within the allowed range.
    const std::string theme = round % 2 ? "dark" : "light";
    const int column = round % 8 + 1;
    dispatcher_.invoke("patch_settings", {{"patch", {{"general", {{"theme_mode", theme}}}}}}, {},
                       [&](CommandAnswer a) { first.set_value(std::move(a)); });
    dispatcher_.invoke("patch_settings", {{"patch", {{"ui", {{"proxy_layout_column", column}}}}}}, {},
                       [&](CommandAnswer a) { second.set_value(std::move(a)); });
    // Both answers must be awaited inside the round, since the callbacks hold references to
    // promises that end with it.
    EXPECT_TRUE(first.get_future().get().ok);
    EXPECT_TRUE(second.get_future().get().ok);
    const Json now = ok("get_settings");
    EXPECT_EQ(now["general"]["theme_mode"], theme);
    EXPECT_EQ(now["ui"]["proxy_layout_column"], column);
  }
}

TEST_F(SettingsCommands, FailWithoutTheApplicationHandle) {
  // Takes away the handle the fixture's constructor set, so the settings folder cannot be
  // determined.
  set_global_app_handle(nullptr);
  for (const char* name : {"get_settings", "export_settings", "reset_settings", "get_window_state"}) {
    const Json error = app_error(name);
    EXPECT_EQ(error["code"], "E3003") << name;
    EXPECT_EQ(error["message"], "Cannot determine config directory") << name;
  }
  // "{}" is a good import, so the folder is the only thing left to fail on.
  EXPECT_EQ(app_error("import_settings", {{"json", "{}"}})["message"], "Cannot determine config directory");
}

}  // namespace
}  // namespace pelio
