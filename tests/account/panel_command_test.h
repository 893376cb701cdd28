#pragma once
// A fixture for account commands against the stand-in panel: the panel started and set as the
// active backend, short time-outs, a fake clock for the response cache, recorded events and a
// dispatcher to call commands by name. Each test ends signed out with an empty cache.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_state.h"
#include "api/response_cache.h"
#include "api/v2board.h"
#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "panel_double.h"
#include "state/app_state.h"
#include "utils/runtime.h"

namespace pelio::test {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using panel_double::PanelDouble;
using panel_double::ScriptedAnswer;

inline TextResult<std::string> any_text(std::string_view text) { return std::string(text); }

class PanelCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { start_panel({}); }
  void TearDown() override {
    EXPECT_TRUE(logout());
    ASSERT_TRUE(Runtime::instance().wait_idle());
    response_cache().clear_all();
    response_cache().set_clock(nullptr);
    set_panel_timeouts({});
  }
  void start_panel(const panel_double::Options& options) {
    auto started = PanelDouble::start(options);
    ASSERT_TRUE(started) << started.error();
    panel = std::move(*started);
    set_api_state(panel->api_bases()[0], "api/v1");
    set_panel_timeouts({std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(3)});
    response_cache().set_clock(&clock);
  }
  void sign_in() {
    const auto demo = panel->demo_account();
    auto info = login(demo.email, demo.password);
    ASSERT_TRUE(info) << info.error();
    response_cache().clear_all();
    panel->clear_journal();
  }
  void script(const std::string& endpoint, int status, std::string body, int times = 1, int delay_ms = 0) {
    panel->script(ScriptedAnswer{.path = "/api/v1" + endpoint, .status = status, .body = std::move(body),
                                 .delay_ms = delay_ms, .times = times});
  }
  std::size_t requests(const std::string& endpoint) const { return panel->journal_for("/api/v1" + endpoint).size(); }
  // The command's answer as JSON; fails the test when it was rejected.
  OrderedJson call(std::string_view name, json args = json::object()) {
    auto answer = dispatcher.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer && answer->ok) << name << ": " << (answer ? answer->text : "no command");
    return answer && answer->ok ? OrderedJson::parse(answer->text) : OrderedJson();
  }
  // The rejection's error record.
  json call_error(std::string_view name, json args = json::object()) {
    auto answer = dispatcher.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer && !answer->ok) << name << " was not rejected";
    return answer && !answer->ok ? json::parse(answer->text) : json();
  }
  bool cached(const CacheKey& key) const { return response_cache().get_with_status<std::string>(key, any_text).has_value(); }
  static std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  test::TempDataHome home;
  test::EventRecorder events;
  test::FakeClock clock;
  std::unique_ptr<PanelDouble> panel;
  Dispatcher dispatcher{std::make_shared<AppState>()};
};

}  // namespace pelio::test
