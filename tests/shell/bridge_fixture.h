#pragma once
// A loopback bridge with a token of the test's, on any free port, with an application handle and
// a dispatcher of its own: started before each test, stopped after it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/dispatcher.h"
#include "shell/bridge_server.h"
#include "state/app_state.h"
#include "utils/app_handle.h"

namespace pelio::test {

class BridgeFixture : public ::testing::Test {
 protected:
  explicit BridgeFixture(std::string token) : token_(std::move(token)) {}

  void SetUp() override {
    app_ = std::make_shared<AppHandle>();
    dispatcher_ = std::make_shared<Dispatcher>(std::make_shared<AppState>());
    bridge_ = std::make_unique<BridgeServer>(dispatcher_, app_, nullptr, nullptr, BridgeOptions{0, token_});
    ASSERT_TRUE(bridge_->start());
    port_ = bridge_->port();
  }
  void TearDown() override { bridge_->stop(); }

  std::string token_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BridgeServer> bridge_;
  int port_ = 0;
};

}  // namespace pelio::test
