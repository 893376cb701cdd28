#pragma once
// Calls the browser's commands through the dispatcher, as the pages do, with a fake window host
// and a proxy port on which nothing listens unless a test says so.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "fake_window_host.h"
#include "kit/log_capture.h"
#include "lib/dispatcher.h"
#include "state/app_state.h"

namespace pelio::test {

class BrowserTest : public ::testing::Test {
 public:
  // A port on 127.0.0.1 on which nothing listens.
  static std::uint16_t closed_port();

 protected:
  BrowserTest() {
    state_->browser->set_window_host(host_);
    // A port nothing listens on, so the opening's probe fails at once.
    state_->browser->set_proxy_port(closed_port());
  }

  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    auto answer = dispatcher_.invoke_and_wait(name, std::move(args));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{});
  }

  Json ok(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }

  // The text an E3003 rejection carries (its message).
  std::string runtime_error(std::string_view name, Json args = Json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name;
    auto record = Json::parse(answer.text, nullptr, false);
    if (!record.is_object()) {
      ADD_FAILURE() << name << ": " << answer.text;
      return {};
    }
    EXPECT_EQ(record["code"], "E3003") << name;
    return record["message"].get<std::string>();
  }

  // The number of an "isolated_browser_N" label.
  static std::uint32_t number_of(const std::string& label) {
    return static_cast<std::uint32_t>(std::stoul(label.substr(std::string("isolated_browser_").size())));
  }

  LogCapture logs_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<FakeWindowHost> host_ = std::make_shared<FakeWindowHost>();
  Dispatcher dispatcher_{state_};
};

}  // namespace pelio::test
