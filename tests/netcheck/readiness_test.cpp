// The proxy readiness probe with the client's own core up, starting and silent, another program's
// core on the ports with none of the client's own, its retries, the controller stage with and
// without a TUN-like interface, and the direct probe that must not make a dead proxy ready.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "kit/loopback_listener.h"
#include "kit/child_process.h"
#include "lib/dispatcher.h"
#include "netcheck/netcheck_fixture.h"
#include "netcheck/readiness.h"
#include "netcheck/timing.h"
#include "state/app_state.h"
#include "system/adapter_source.h"
#include "utils/file.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::ScopedEnv;

class ScriptedAdapters final : public AdapterSource {
 public:
  explicit ScriptedAdapters(std::vector<platform::NetworkAdapter> adapters) : adapters_(std::move(adapters)) {}
  std::expected<std::vector<platform::NetworkAdapter>, std::string> adapters() override { return adapters_; }
  std::expected<platform::UnicastAddress, std::string> default_route_address() override {
    return std::unexpected("no route");
  }

 private:
  std::vector<platform::NetworkAdapter> adapters_;
};

platform::NetworkAdapter adapter(std::string name, std::size_t addresses) {
  platform::NetworkAdapter out{std::move(name), {}};
  for (std::size_t i = 0; i < addresses; ++i) out.addresses.push_back({true, {10, 0, 0, 1}, "10.0.0.1"});
  return out;
}

class ReadinessTest : public test::NetcheckTest {
 protected:
  ReadinessTest() : probe_("PELIO_DELAY_TEST_URL", server_.url("/generate_204")) {
    server_.set("/generate_204", Answer{.status = 204});
  }
  ~ReadinessTest() override { set_adapter_source(nullptr); }

  // Makes the connectivity check unreachable, directly and through any proxy.
  void unreachable_probe() {
    probe_url_.emplace("PELIO_DELAY_TEST_URL",
                       "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/generate_204");
  }

  ScopedEnv probe_;
  std::optional<ScopedEnv> probe_url_;
};

TEST_F(ReadinessTest, ReadyWhenTheProbePassesTheClientsOwnCore) {
  start_own_core();

  const auto ready = verify_proxy_ready(std::nullopt);

  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(messages(LogLevel::Info, "[verify_proxy_ready]"),
            std::vector<std::string>{"[verify_proxy_ready] Proxy ready after 1 attempts (0ns)"});
  EXPECT_EQ(server_.requests("/generate_204"), 1u);
  // The probe really went through the core.
  EXPECT_GT(core_connections().value("uploadTotal", 0), 0);
}

// Without an address of the test's own the probe asks the build's connectivity check, which
// the stand-in core answers as the outside network would: ready at the first attempt.
TEST_F(ReadinessTest, TheBuildsConnectivityCheckPassesTheStandInAtTheFirstAttempt) {
  start_own_core();
  probe_url_.emplace("PELIO_DELAY_TEST_URL", std::nullopt);

  const auto ready = verify_proxy_ready(std::nullopt);

  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(messages(LogLevel::Info, "[verify_proxy_ready]"),
            std::vector<std::string>{"[verify_proxy_ready] Proxy ready after 1 attempts (0ns)"});
  EXPECT_EQ(server_.requests("/generate_204"), 0u);
}

TEST_F(ReadinessTest, RetriesUntilTheProbeAnswersThroughTheProxy) {
  start_own_core();
  server_.set_sequence("/generate_204", {Answer{.status = 503}, Answer{.status = 503}, Answer{.status = 204}});

  const auto ready = verify_proxy_ready(std::nullopt);

  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(messages(LogLevel::Debug, "[verify_proxy_ready]"),
            (std::vector<std::string>{"[verify_proxy_ready] Attempt 1 got status 503 Service Unavailable, retrying...",
                                      "[verify_proxy_ready] Attempt 2 got status 503 Service Unavailable, retrying..."}));
  EXPECT_EQ(messages(LogLevel::Info, "[verify_proxy_ready]"),
            std::vector<std::string>{"[verify_proxy_ready] Proxy ready after 3 attempts (1s)"});
}

// The client's own core is recorded as running (the helper service runs it) but neither its
// mixed port nor its controller answers.
TEST_F(ReadinessTest, NotReadyWithTheOwnCoreSilentEvenThoughTheDirectProbeWorks) {
  // The own core (this test process, whose controller nobody opened) holds its proxy port, and
  // ends every connection made there at once.
  const auto closing = test::listen_loopback();
  ASSERT_GE(closing.fd, 0);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done) {
      const int accepted = ::accept(closing.fd, nullptr, nullptr);
      if (accepted >= 0) ::close(accepted);
    }
  });
  no_core();
  core_manager().set_stand_in_core(static_cast<std::uint32_t>(::getpid()), closing.port);
  core_manager().mark_service_started();

  const auto ready = verify_proxy_ready(1000);
  done = true;
  ::shutdown(closing.fd, SHUT_RDWR);
  closer.join();
  ::close(closing.fd);

  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  const auto failures = messages(LogLevel::Debug, "[verify_proxy_ready] Attempt ");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with("[verify_proxy_ready] Attempt 1 failed: ")) << failures[0];
  EXPECT_TRUE(failures[0].ends_with(", retrying...")) << failures[0];
  EXPECT_EQ(messages(LogLevel::Warn, "[verify_proxy_ready]"),
            (std::vector<std::string>{
                "[verify_proxy_ready] SOCKS5 probe failed after 2 attempts (1s), checking mihomo API as fallback...",
                "[verify_proxy_ready] Both SOCKS5 and API failed, trying direct network probe...",
                "[verify_proxy_ready] Direct network works but proxy chain is broken. Returning ready=false."}));
  // Only the direct probe reached the server.
  EXPECT_EQ(server_.requests("/generate_204"), 1u);
}

// The mode says a core runs, but none of the client's own holds the proxy port: whatever is
// there is not asked, and nothing is ready.
TEST_F(ReadinessTest, NotReadyWhenTheProxyPortIsNotTheOwnCoresAndNothingGoesThere) {
  start_core();  // another program's working proxy on the port the files name
  const std::uint16_t port = mixed_port_;
  no_core();
  std::ofstream(*get_app_data_dir() / "runtime.yaml", std::ios::trunc) << "mixed-port: " << port << "\n";
  core_manager().mark_service_started();

  const auto ready = verify_proxy_ready(1000);

  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  EXPECT_EQ(core_connections().value("uploadTotal", -1), 0);  // nothing went through the other's port
  EXPECT_EQ(server_.requests("/generate_204"), 0u);
}

TEST_F(ReadinessTest, NotReadyWhenAllThreeProbesFail) {
  no_core();
  core_manager().mark_service_started();
  unreachable_probe();

  const auto ready = verify_proxy_ready(0);

  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  EXPECT_EQ(messages(LogLevel::Warn, "[verify_proxy_ready]"),
            (std::vector<std::string>{
                "[verify_proxy_ready] SOCKS5 probe failed after 0 attempts (0ns), checking mihomo API as fallback...",
                "[verify_proxy_ready] Both SOCKS5 and API failed, trying direct network probe...",
                "[verify_proxy_ready] All three probes failed (SOCKS5 / API / direct)"}));
  EXPECT_TRUE(messages(LogLevel::Debug, "[verify_proxy_ready]").empty());
}

// No core of the client runs, and another program's core (another client's, say) holds the
// mixed port the client's configuration names, maybe its controller address too: whatever that
// core would pass, it is not this client's proxy. Not ready, and not a byte goes through it.
TEST_F(ReadinessTest, AnotherProgramsCoreOnTheMixedPortIsNotReady) {
  for (const bool controller_answers : {false, true}) {
    SCOPED_TRACE(controller_answers ? "its controller answers at the client's address" : "the mixed port only");
    logs_.clear();
    start_core();
    std::ofstream(*get_app_data_dir() / "runtime.yaml", std::ios::trunc) << "mixed-port: " << mixed_port_ << "\n";
    if (!controller_answers) core_manager().set_api("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), std::nullopt);
    ASSERT_EQ(core_manager().mode(), CoreMode::NotRunning);

    const auto ready = verify_proxy_ready(1000);

    ASSERT_TRUE(ready.has_value());
    EXPECT_FALSE(*ready);
    EXPECT_EQ(messages(LogLevel::Warn, "[verify_proxy_ready]"),
              std::vector<std::string>{"[verify_proxy_ready] No core of this client is running: not ready"});
    EXPECT_EQ(core_connections().value("uploadTotal", -1), 0);
    EXPECT_EQ(server_.requests("/generate_204"), 0u);
  }
}

// The client's own core is still starting when the probe begins (a restart under way, say): the
// probe waits for the start, sends nothing through the mixed port before it has ended, and is
// ready at its first attempt after.
TEST_F(ReadinessTest, WaitsForAStartOfTheOwnCoreUnderWay) {
  start_core();  // what passes traffic on the mixed port once the start has ended
  // The manager starts a "core" that only waits, with the test's own controller, whose first
  // health check (the start's readiness wait) is held until the probe has paused once.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  httplib::Server controller;
  controller.set_keep_alive_max_count(1);  // one request per connection: stopping waits for no idle one
  controller.Get("/version", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content(R"({"version":"v1"})", "application/json");
  });
  const int controller_port = controller.bind_to_any_port("127.0.0.1");
  ASSERT_GT(controller_port, 0);
  std::thread serving([&controller] { controller.listen_after_bind(); });
  const auto data = *get_app_data_dir();
  // The started "core" holds the controller and mixed ports the client talks to and carries them
  // to the test's controller and to the stand-in's mixed port.
  const auto own_controller = test::free_loopback_port();
  const auto own_mixed = test::free_loopback_port();
  const auto waiter = data / "waiting-core";
  std::ofstream(waiter) << "#!/bin/sh\nexec " << PELIO_TEST_RELAY << " " << own_controller << ":" << controller_port
                        << " " << own_mixed << ":" << mixed_port_ << "\n";
  std::filesystem::permissions(waiter, std::filesystem::perms::owner_all);
  std::ofstream(data / "runtime.yaml", std::ios::trunc)
      << "external-controller: 127.0.0.1:" << own_controller << "\nmixed-port: " << own_mixed << "\n";
  std::atomic<bool> started{false};
  std::thread starting([&] { started = core_manager().start(waiter, data / "runtime.yaml").has_value(); });
  ASSERT_TRUE(test::wait_until([] { return core_manager().starting(); }));
  int pauses = 0;
  set_netcheck_timing({&clock_, [&](std::chrono::milliseconds pause) {
                         clock_.advance(pause);
                         if (++pauses > 1) return;
                         EXPECT_EQ(core_connections().value("uploadTotal", -1), 0);  // nothing went through it yet
                         release.set_value();
                         EXPECT_TRUE(test::wait_until([] { return !core_manager().starting(); }));
                       }});

  const auto ready = verify_proxy_ready(std::nullopt);

  if (pauses == 0) release.set_value();  // the start must end however the probe went
  starting.join();
  controller.stop();
  serving.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(messages(LogLevel::Info, "[verify_proxy_ready]"),
            std::vector<std::string>{"[verify_proxy_ready] Proxy ready after 1 attempts (500ms)"});
  EXPECT_EQ(server_.requests("/generate_204"), 1u);
}

TEST_F(ReadinessTest, LiveControllerCountsWhenTheSocksPathDoesNot) {
  start_core();
  core_manager().mark_service_started();  // the manager now holds a running core
  unreachable_probe();
  set_adapter_source(std::make_shared<ScriptedAdapters>(
      std::vector<platform::NetworkAdapter>{adapter("lo", 1), adapter("tun0", 0), adapter("Tun0", 1), adapter("eth0", 2)}));

  auto ready = verify_proxy_ready(600);

  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(messages(LogLevel::Info, "[verify_proxy_ready]"),
            std::vector<std::string>{
                "[verify_proxy_ready] Mihomo API alive, treating as ready (SOCKS5 outbound may be slow)"});
  EXPECT_FALSE(logs_.contains("[TUN detect]"));
  EXPECT_FALSE(logs_.contains("direct network probe"));

  logs_.clear();
  set_adapter_source(std::make_shared<ScriptedAdapters>(std::vector<platform::NetworkAdapter>{
      adapter("eth0", 2), adapter("utun7", 1), adapter("tun1", 3)}));
  ready = verify_proxy_ready(0);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  EXPECT_EQ(logs_.count(LogLevel::Debug, "[TUN detect] Found active TUN interface: utun7 (1 addrs)"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Warn,
                        "[verify_proxy_ready] Mihomo API alive but SOCKS5 probe failed. Detected external TUN interface — "
                        "another TUN proxy is likely intercepting outbound traffic. Returning ready=true to allow "
                        "fallback IP detection."),
            1u);
}

TEST_F(ReadinessTest, CommandTakesAnOptionalUnsignedTimeout) {
  no_core();
  unreachable_probe();
  Dispatcher dispatcher(std::make_shared<AppState>());

  auto answer = dispatcher.invoke_and_wait("verify_proxy_ready", Json{{"timeoutMs", 0}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->text, "false");
  answer = dispatcher.invoke_and_wait("verify_proxy_ready", Json{{"timeoutMs", nullptr}});
  ASSERT_TRUE(answer && answer->ok);
  for (const Json& bad : {Json(-1), Json(1.5), Json("100")}) {
    answer = dispatcher.invoke_and_wait("verify_proxy_ready", Json{{"timeoutMs", bad}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << bad.dump();
    EXPECT_TRUE(answer->text.starts_with("invalid args `timeoutMs` for command `verify_proxy_ready`")) << answer->text;
  }
}

}  // namespace
}  // namespace pelio
