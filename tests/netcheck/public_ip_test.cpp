// The real and the proxied public address against one loopback server that answers in every
// shape the lookups read, with the stand-in core's mixed port as the SOCKS5 proxy.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/child_process.h"
#include "lib/dispatcher.h"
#include "netcheck/netcheck_fixture.h"
#include "netcheck/public_ip.h"
#include "state/app_state.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::joined;
using test::ScopedEnv;

// One service of the lookups' lists: where it lives, what it answers, and the record the
// lookup returns when it wins (country from the GeoIP fixture, not from the service).
struct Shape {
  // The test server files answers and counts requests under the path alone; the query is added
  // only when the URL is built.
  std::string path;
  std::string query;
  std::string body;
  PublicAddressInfo expected;
};

std::vector<Shape> real_shapes() {
  return {
      {"/checktime", "?otype=json", "QZOutputJson={\"t\":\"1\",\"ip\":\"203.0.113.7\"};",
       {"203.0.113.7", "日本", "JP", {}, {}}},
      {"/text", "", "当前 IP 198.51.100.1 来自于：某地 电信\n", {"198.51.100.1", "XK", "XK", {}, {}}},
      {"/", "?format=json", "{\"ip\":\"192.0.2.1\"}", {"192.0.2.1", {}, {}, {}, {}}},
      {"/ip", "", "203.0.113.8\n", {"203.0.113.8", "日本", "JP", {}, {}}},
      {"/json", "",
       "{\"status\":\"success\",\"country\":\"United States\",\"countryCode\":\"US\",\"city\":\"Tokyo\",\"isp\":\"Q Net\","
       "\"query\":\"203.0.113.9\"}",
       {"203.0.113.9", "日本", "JP", "Tokyo", "Q Net"}},
      // The service names US; the database knows nothing of the address: no country at all.
      {"/geo", "",
       "{\"ip\":\"192.0.2.2\",\"country\":\"United States\",\"country_code\":\"US\",\"city\":\"Austin\","
       "\"connection\":{\"isp\":\"Conn Co\"}}",
       {"192.0.2.2", {}, {}, "Austin", "Conn Co"}},
      {"/org/json", "", "{\"ip\":\"203.0.113.10\",\"country\":\"DE\",\"city\":\"Berlin\",\"org\":\"AS64500 Org\"}",
       {"203.0.113.10", "日本", "JP", "Berlin", "AS64500 Org"}},
  };
}

class PublicIpTest : public test::NetcheckTest {
 protected:
  // Keeps the order of the shapes and always uses the fixture's server_; a test with a server of
  // its own has to build its list itself.
  std::vector<std::string> urls(const std::vector<Shape>& shapes) {
    std::vector<std::string> out;
    for (const auto& shape : shapes) out.push_back(server_.url(shape.path + shape.query));
    return out;
  }
};

// Runs one race per shape. The winner answers at once and the other six are held, so the record
// returned can only come from the shape under test.
TEST_F(PublicIpTest, FirstValidShapeWinsAndTheOthersAreCancelled) {
  const auto shapes = real_shapes();
  for (std::size_t winner = 0; winner < shapes.size(); ++winner) {
    // A fresh server per round starts with no held answers left from the round before.
    test::AnswerServer server;
    std::vector<std::string> list;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      // Every other service has a valid answer too, but holds it back.
      server.set(shapes[i].path, Answer{.body = shapes[i].body, .hold = i != winner});
      list.push_back(server.url(shapes[i].path + shapes[i].query));
    }
    ScopedEnv services("PELIO_IP_DIRECT_SERVICES", joined(list));
    logs_.clear();
    // Without this, the second round would get the first round's address from the cache and ask no
    // service.
    clear_ip_cache();

    const auto info = get_real_ip();

    ASSERT_TRUE(info.has_value()) << shapes[winner].path;
    EXPECT_EQ(*info, shapes[winner].expected) << shapes[winner].path;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      if (i == winner) continue;
      // A cancelled request may write its line after get_real_ip has returned, so the test waits
      // for it instead of checking once.
      EXPECT_TRUE(logs_.wait_for("[race_fetch] Request cancelled: " + list[i])) << list[i];
    }
    // This server ends with the round, so its held answers are let go and the remaining tasks
    // drained while it still exists.
    server.release();
    ASSERT_TRUE(Runtime::instance().wait_idle(20s));
  }
}

// Six answers fail in different ways: no object after the assignment, a good address under a 503
// or 404, a number where the address belongs, a numeric "query" beside a good "ip", and HTML.
// Accepting one of the good addresses would give a result other than 203.0.113.10.
TEST_F(PublicIpTest, BadStatusesAndBodiesLoseToALaterValidAnswer) {
  const auto shapes = real_shapes();
  server_.set("/checktime", Answer{.body = "QZOutputJson=no object here;"});
  server_.set("/text", Answer{.status = 503, .body = "当前 IP 198.51.100.1"});
  server_.set("/", Answer{.body = "{\"ip\": 7}"});
  server_.set("/ip", Answer{.status = 404, .body = "203.0.113.8"});
  server_.set("/json", Answer{.body = "{\"query\": 1, \"ip\": \"203.0.113.9\"}"});
  server_.set("/geo", Answer{.body = "<html>rate limited</html>"});
  server_.set("/org/json", Answer{.body = shapes[6].body, .hold = true});
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", joined(urls(shapes)));

  // The valid answer comes only after every bad one has been given.
  auto lookup = std::async(std::launch::async, [] { return get_real_ip(); });
  // Covers indices 0 to 5 and leaves out the held one. The lookup runs on its own thread because
  // it cannot succeed until the release below.
  for (std::size_t i = 0; i + 1 < shapes.size(); ++i) {
    EXPECT_TRUE(server_.wait_requests(shapes[i].path, 1)) << shapes[i].path;
  }
  server_.release();
  const auto info = lookup.get();

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, shapes[6].expected);
  EXPECT_EQ(logs_.count(LogLevel::Debug, "[get_real_ip] GeoIP lookup: 203.0.113.10 -> JP"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Info, "[get_real_ip] Got real IP: 203.0.113.10, country: Some(\"JP\")"), 1u);
  // One attempt was enough: every service was asked once.
  for (const auto& shape : shapes) EXPECT_EQ(server_.requests(shape.path), 1u) << shape.path;
}

// Cache age follows the fake clock, and request counts show whether the cache was used: at 299.9 s
// the count stays at 1, at 300.0 s the entry no longer serves and the count becomes 2.
TEST_F(PublicIpTest, RealAddressIsKeptForThreeHundredSeconds) {
  server_.set("/ip", Answer{.body = "203.0.113.7"});
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", server_.url("/ip"));

  const auto first = get_real_ip();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(server_.requests("/ip"), 1u);

  clock_.advance(299'900ms);
  const auto cached = get_real_ip();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(server_.requests("/ip"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Debug, "[get_real_ip] Returning cached IP: 203.0.113.7"), 1u);

  clock_.advance(100ms);  // 300.0 s after the store
  ASSERT_TRUE(get_real_ip().has_value());
  EXPECT_EQ(server_.requests("/ip"), 2u);

  // The refetched address was stored in its turn, so this lookup adds no request.
  ASSERT_TRUE(get_real_ip().has_value());
  EXPECT_EQ(server_.requests("/ip"), 2u);
  clear_ip_cache();
  // Exactly one line, because the fixture dropped the one from its own clear_ip_cache call.
  EXPECT_EQ(logs_.count(LogLevel::Debug, "[clear_ip_cache] Cache cleared"), 1u);
  ASSERT_TRUE(get_real_ip().has_value());
  EXPECT_EQ(server_.requests("/ip"), 3u);
}

TEST_F(PublicIpTest, RealAddressBudgetEndsWithItsOwnText) {
  // Three kinds of failure share the list: an error status, a body without an address and a
  // refused connection. None of them may end the lookup before its budget does.
  server_.set("/missing", Answer{.status = 404});
  server_.set("/garbage", Answer{.body = "not an address"});
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/ip";
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", joined({server_.url("/missing"), server_.url("/garbage"), refused}));

  const auto info = get_real_ip();

  ASSERT_FALSE(info.has_value());
  // The proxied lookup fails with the same code, so the text is what tells the two apart.
  EXPECT_EQ(info.error().code(), "E3003");
  EXPECT_EQ(info.error().first(), "获取真实 IP 超时");
  // Attempts at 0, 1.5, ... 13.5 s; the check at 15 s ends the lookup.
  EXPECT_EQ(server_.requests("/missing"), 10u);
  // Running out of time is silent here, whereas the proxied lookup logs a warning.
  EXPECT_TRUE(messages(LogLevel::Warn, "[get_real_ip]").empty());
  EXPECT_TRUE(messages(LogLevel::Info, "[get_real_ip]").empty());

  // A failed lookup stores nothing: the next one asks again.
  server_.set("/missing", Answer{.body = "203.0.113.7"});
  ASSERT_TRUE(get_real_ip().has_value());
  EXPECT_EQ(server_.requests("/missing"), 11u);
}

TEST_F(PublicIpTest, EmptyServiceListSpendsTheBudgetWithoutRequests) {
  // Blank entries leave no service to ask, and the lookup still ends with the timeout text rather
  // than an error of its own.
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", " , ");
  const auto info = get_real_ip();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().first(), "获取真实 IP 超时");
  EXPECT_TRUE(server_.events().empty());
}

TEST_F(PublicIpTest, DirectLookupIgnoresTheProxyEnvironment) {
  auto& core = start_core();
  server_.set("/ip", Answer{.body = "203.0.113.7"});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed_port_);
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", server_.url("/ip"));
  // Both spellings are set because HTTP clients differ in which one they read. The no_proxy pair
  // is removed, since an exemption for loopback would keep the request off the proxy and hide a
  // lookup that obeys these variables.
  ScopedEnv http("http_proxy", proxy), http_upper("HTTP_PROXY", proxy), all("all_proxy", proxy),
      all_upper("ALL_PROXY", proxy), none("no_proxy", std::nullopt), none_upper("NO_PROXY", std::nullopt);

  const auto info = get_real_ip();

  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ip, "203.0.113.7");
  // Nothing passed the stand-in, and the request carried no User-Agent.
  const auto connections = core_connections();
  // The default of -1 makes a missing field fail the check instead of passing as zero traffic.
  EXPECT_EQ(connections.value("uploadTotal", -1), 0);
  EXPECT_EQ(server_.last_user_agent("/ip"), std::nullopt);
  (void)core;
}

TEST_F(PublicIpTest, ProxiedLookupGoesThroughTheStandInCore) {
  auto& core = start_core();
  // With two addresses in "origin", the first is the one expected. Holding the answer keeps the
  // connection open long enough to appear in the core's list.
  server_.set("/ip", Answer{.body = "{\"origin\": \"203.0.113.7, 192.0.2.9\"}", .hold = true});
  server_.set("/", Answer{.status = 500});
  // A host name: the proxy resolves it (socks5h), so the stand-in sees the name, not an address.
  const std::string by_name = "http://localhost:" + std::to_string(server_.port()) + "/ip";
  ScopedEnv services("PELIO_IP_PROXY_SERVICES", joined({by_name, server_.url("/")}));
  // A no_proxy list naming the server must not exempt it: every request goes through the core.
  ScopedEnv none("no_proxy", "127.0.0.1,localhost"), none_upper("NO_PROXY", "127.0.0.1,localhost");

  auto lookup = std::async(std::launch::async, [] { return get_proxy_ip(); });

  // While the answer is held, the stand-in lists the SOCKS5 connection to the server.
  const bool seen = test::wait_until(
      [&] {
        const auto snapshot = core_connections();
        // A snapshot without the list counts as empty, so polling goes on until the connection
        // appears or 10 s pass.
        for (const auto& connection : snapshot.value("connections", nlohmann::json::array())) {
          const auto& metadata = connection["metadata"];
          if (metadata.value("type", "") == "Socks5" && metadata.value("host", "") == "localhost" &&
              metadata.value("destinationPort", "") == std::to_string(server_.port())) {
            return true;
          }
        }
        return false;
      },
      10s);
  // EXPECT lets the test go on to the release. Returning here would destroy the std::async future,
  // whose destructor blocks until the lookup ends.
  EXPECT_TRUE(seen);
  server_.release();
  const auto info = lookup.get();

  ASSERT_TRUE(info.has_value()) << info.error().into_error_text();
  EXPECT_EQ(*info, (PublicAddressInfo{"203.0.113.7", "日本", "JP", {}, {}}));
  EXPECT_EQ(server_.last_user_agent("/ip"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed_port_);
  EXPECT_EQ(logs_.count(LogLevel::Info, "[get_proxy_ip] Using SOCKS5h proxy: " + proxy), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Debug, "[get_proxy_ip] GeoIP lookup: 203.0.113.7 -> JP"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::Info, "[get_proxy_ip] Got IP via proxy: 203.0.113.7, country: Some(\"JP\") (attempt 1)"),
            1u);
  // The total still counts the finished request, so it can be read after the lookup is over.
  EXPECT_GT(core_connections().value("uploadTotal", 0), 0);
  (void)core;
}

TEST_F(PublicIpTest, ProxiedLookupBudgetEndsWithItsOwnTextAndWarning) {
  start_core();
  server_.set("/ip", Answer{.status = 502});
  ScopedEnv services("PELIO_IP_PROXY_SERVICES", server_.url("/ip"));

  const auto info = get_proxy_ip();

  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), "E3003");
  EXPECT_EQ(info.error().first(), "获取代理 IP 超时");
  // Attempts at 0, 1.5, ... 19.5 s, each followed by its retry line and a pause.
  EXPECT_EQ(server_.requests("/ip"), 14u);
  const auto retries = messages(LogLevel::Debug, "[get_proxy_ip] Attempt ");
  ASSERT_EQ(retries.size(), 14u);
  EXPECT_EQ(retries.front(), "[get_proxy_ip] Attempt 1 race_fetch failed, retrying...");
  EXPECT_EQ(retries.back(), "[get_proxy_ip] Attempt 14 race_fetch failed, retrying...");
  // The pause after attempt 14 moves the clock from 19.5 s to 21 s, the time given in the warning.
  // Comparing the whole list also proves that no other warning was logged.
  EXPECT_EQ(messages(LogLevel::Warn, "[get_proxy_ip]"),
            std::vector<std::string>{"[get_proxy_ip] SOCKS5h proxy failed after 14 attempts (21s)"});
}

TEST_F(PublicIpTest, ProxiedLookupWithoutACoreFailsAfterItsBudget) {
  no_core();
  // The server would answer a direct request, so a fallback around the dead proxy would show up as
  // a result and a request.
  server_.set("/ip", Answer{.body = "203.0.113.7"});
  ScopedEnv services("PELIO_IP_PROXY_SERVICES", server_.url("/ip"));
  const auto info = get_proxy_ip();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().first(), "获取代理 IP 超时");
  // The port came from runtime.yaml, and nothing reached the server directly.
  EXPECT_TRUE(logs_.contains("[get_proxy_ip] Using SOCKS5h proxy: socks5h://127.0.0.1:" + std::to_string(mixed_port_)));
  EXPECT_EQ(server_.requests("/ip"), 0u);
}

// Goes through the dispatcher to check the text a command returns: a record on success, "null" for
// a command without a result, and a JSON error record on failure.
TEST_F(PublicIpTest, CommandsAnswerAsThePageSeesThem) {
  // Entry 5 has an address the database does not know, which shows that missing country fields are
  // written as null and not left out.
  server_.set("/geo", Answer{.body = real_shapes()[5].body});
  ScopedEnv services("PELIO_IP_DIRECT_SERVICES", server_.url("/geo"));
  // With no proxied service to ask, get_proxy_ip is certain to run out of its budget.
  ScopedEnv proxied("PELIO_IP_PROXY_SERVICES", " ");
  no_core();
  Dispatcher dispatcher(std::make_shared<AppState>());

  const auto real = dispatcher.invoke_and_wait("get_real_ip", Json::object());
  ASSERT_TRUE(real && real->ok);
  EXPECT_EQ(real->text, R"({"ip":"192.0.2.2","country":null,"countryCode":null,"city":"Austin","isp":"Conn Co"})");

  const auto cleared = dispatcher.invoke_and_wait("clear_ip_cache", Json::object());
  ASSERT_TRUE(cleared && cleared->ok);
  EXPECT_EQ(cleared->text, "null");

  const auto proxied_answer = dispatcher.invoke_and_wait("get_proxy_ip", Json::object());
  ASSERT_TRUE(proxied_answer && !proxied_answer->ok);
  const auto record = nlohmann::json::parse(proxied_answer->text);
  EXPECT_EQ(record["code"], "E3003");
  EXPECT_EQ(record["category"], "runtime");
  // Searches the whole record, so the check does not depend on which field holds the text; dump()
  // leaves non-ASCII characters unescaped by default, so the bytes match.
  EXPECT_NE(record.dump().find("获取代理 IP 超时"), std::string::npos) << record.dump();
}

}  // namespace
}  // namespace pelio
