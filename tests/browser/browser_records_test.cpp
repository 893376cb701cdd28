// The browser's configuration, proxy checks, error records and external links.

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "browser/window.h"
#include "browser_fixture.h"

namespace pelio::test {
namespace {

namespace asio = boost::asio;
using BrowserRecords = BrowserTest;

// A loopback listener that accepts one connection and tells what the peer sent before it closed.
class OneConnectionListener {
 public:
  // Port 0 lets the system choose a free port. The acceptor is bound and listening before the
  // thread starts, so port() is valid at once and an early connection waits in the backlog until
  // accept() takes it.
  OneConnectionListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The thread writes received_ and closed_by_peer_, which are declared after thread_. That
    // works because it starts in the constructor's body, when every member already exists.
    thread_ = std::thread([this] {
      asio::ip::tcp::socket peer(io_);
      boost::system::error_code error;
      acceptor_.accept(peer, error);
      if (error) return;
      char buffer[64];
      // The read goes on until 64 bytes have come or an error ends it. A peer that closes without
      // sending gives got == 0 and eof; one that sends 64 bytes or more ends the read without eof,
      // and closed_by_peer_ stays false.
      const std::size_t got = asio::read(peer, asio::buffer(buffer), error);
      received_ = std::string(buffer, got);
      closed_by_peer_ = error == asio::error::eof;
    });
  }
  // Blocks until one connection has come and ended, so a test that makes a listener must also
  // cause a connection. The check is needed because finish() may have joined the thread already.
  ~OneConnectionListener() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the connection to end.
  void finish() { thread_.join(); }
  // The thread writes this value and closed_by_peer_ without a lock; read them only after
  // finish(), whose join puts the writes before the reads.
  const std::string& received() const { return received_; }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  // The acceptor is built from io_, so io_ has to be declared before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string received_;
  bool closed_by_peer_ = false;
};

TEST(BrowserProbe, AListeningPortAnswersAtOnceAndGetsNoData) {
  OneConnectionListener listener;
  const ProxyCheckResult result = probe_proxy("127.0.0.1", listener.port());
  EXPECT_TRUE(result.available);
  ASSERT_TRUE(result.latency_ms);
  EXPECT_LT(*result.latency_ms, 1000u);
  EXPECT_FALSE(result.error.has_value());
  // The probe has returned, but the listener's thread may still be reading; only after this join
  // are its two results settled.
  listener.finish();
  EXPECT_TRUE(listener.closed_by_peer());
  EXPECT_EQ(listener.received(), "");
}

TEST(BrowserProbe, AClosedPortAndAnUnknownNameFailTheConnection) {
  const ProxyCheckResult closed = probe_proxy("127.0.0.1", BrowserTest::closed_port());
  EXPECT_FALSE(closed.available);
  EXPECT_FALSE(closed.latency_ms.has_value());
  EXPECT_EQ(closed.error, "Connection failed: Connection refused");

  // The resolver seam stands for a lookup that finds nothing; no query leaves the machine.
  std::string asked;
  // Stands in for the system lookup and notes the host it was asked for. Its error text comes back
  // behind "Connection failed: ", the same prefix a refused connection gets.
  const ProbeResolver nothing = [&](const std::string& host, std::uint16_t) -> TextResult<std::vector<std::string>> {
    asked = host;
    return std::unexpected(std::string("Host not found (authoritative)"));
  };
  const ProxyCheckResult unknown = probe_proxy("no-such-proxy.invalid", 7890, proxy_probe_timeout, nothing);
  EXPECT_EQ(asked, "no-such-proxy.invalid");
  EXPECT_FALSE(unknown.available);
  EXPECT_EQ(unknown.error, "Connection failed: Host not found (authoritative)");

  // "[::1]" and "::1" both name the IPv6 loopback.
  const ProbeResolver echo = [&](const std::string& host, std::uint16_t) -> TextResult<std::vector<std::string>> {
    asked = host;
    return std::vector<std::string>{host};
  };
  // The result is dropped, since only the name handed to the resolver matters here: the brackets
  // must be gone by then.
  probe_proxy("[::1]", 1, proxy_probe_timeout, echo);
  EXPECT_EQ(asked, "::1");
}

// A lookup that hangs and a connection that is never accepted both end at the time-out.
TEST(BrowserProbe, HangingLookupsAndUnansweredConnectionsTimeOut) {
  std::promise<void> never;
  // The resolver shares ownership of the future because a lookup can still be blocked in wait()
  // after probe_proxy has returned at its time-out. References to locals would tie that lookup to
  // this function's frame.
  auto hang = std::make_shared<std::shared_future<void>>(never.get_future().share());
  const ProbeResolver stuck = [hang](const std::string&, std::uint16_t) -> TextResult<std::vector<std::string>> {
    hang->wait();
    return std::vector<std::string>{};
  };
  const auto started = std::chrono::steady_clock::now();
  const ProxyCheckResult lookup = probe_proxy("slow.test", 7890, std::chrono::milliseconds(300), stuck);
  EXPECT_EQ(lookup.error, "Connection timeout");
  EXPECT_FALSE(lookup.latency_ms.has_value());
  // The promise is fulfilled only below, so the probe's own 300 ms limit is what ended the wait.
  // Three seconds leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Releases the lookup that is still waiting, so that its thread can go on.
  never.set_value();

  // A listener with a full backlog leaves further handshakes unanswered.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  // Nobody calls accept() here. The kernel completes handshakes by itself until the queue is full,
  // so the first probes may well succeed.
  acceptor.listen(0);
  const auto port = acceptor.local_endpoint().port();
  ProxyCheckResult dropped;
  // How many connections fit in a backlog of 0 is up to the kernel, hence up to eight tries. Each
  // successful probe leaves its connection in the queue, until one gets no answer and times out.
  for (int i = 0; i < 8; ++i) {
    dropped = probe_proxy("127.0.0.1", port, std::chrono::milliseconds(300));
    if (dropped.error == "Connection timeout") break;
  }
  EXPECT_EQ(dropped.error, "Connection timeout");
  EXPECT_FALSE(dropped.available);
}

// Runs inside a network namespace of its own (see CMakeLists.txt), where the system resolver
// cannot reach any server: the real lookup fails.
TEST(BrowserProbeOffline, AnUnresolvableNameFailsTheConnection) {
  // In an ordinary run the lookup could reach a real name server, so the test is skipped there
  // instead of giving a result that depends on the network.
  if (std::getenv("PELIO_TEST_OWN_NETNS") == nullptr) GTEST_SKIP() << "runs only in its own network namespace";
  const ProxyCheckResult result = probe_proxy("no-such-proxy.invalid", 7890);
  EXPECT_FALSE(result.available);
  EXPECT_FALSE(result.latency_ms.has_value());
  ASSERT_TRUE(result.error);
  // The rest of the text is the system resolver's wording, which differs between systems, so just
  // the prefix is compared.
  EXPECT_TRUE(result.error->starts_with("Connection failed: ")) << *result.error;
}

TEST_F(BrowserRecords, CheckProxyProbesTheGivenOrTheConfiguredAddress) {
  {
    // The block ends this listener before the next part; its destructor waits for the connection
    // that check_proxy makes.
    OneConnectionListener listener;
    const Json result = ok("check_proxy", {{"host", "127.0.0.1"}, {"port", listener.port()}});
    EXPECT_EQ(result["available"], true);
    EXPECT_TRUE(result["latency_ms"].is_number_unsigned());
    EXPECT_EQ(result["error"], nullptr);
    EXPECT_EQ(result.begin().key(), "available");
  }
  // The fixture's constructor configured a closed port, so the command without arguments is
  // refused there. Both optional fields are present in the answer, as null or text.
  const Json down = ok("check_browser_proxy");
  EXPECT_EQ(down, Json({{"available", false}, {"latency_ms", nullptr}, {"error", "Connection failed: Connection refused"}}));
  OneConnectionListener listener;
  ok("update_browser_proxy_port", {{"port", listener.port()}});
  EXPECT_EQ(ok("check_browser_proxy")["available"], true);

  // 70000 is above 65535, the largest port, and the second call lacks the host. Both fail as
  // commands, unlike a probe that fails, which is a successful answer with available set to false.
  EXPECT_FALSE(call("check_proxy", {{"host", "127.0.0.1"}, {"port", 70000}}).ok);
  EXPECT_FALSE(call("check_proxy", {{"port", 1}}).ok);
}

TEST_F(BrowserRecords, ReadinessNeedsTheWindowAndThenTheProxy) {
  OneConnectionListener up;
  // With the proxy reachable, the missing window is the only thing left that can make the
  // readiness check fail.
  ok("update_browser_proxy_port", {{"port", up.port()}});
  CommandAnswer closed = call("check_browser_ready");
  ASSERT_FALSE(closed.ok);
  ASSERT_TRUE(closed.error_is_json) << closed.text;
  const Json not_open = Json::parse(closed.text);
  EXPECT_EQ(not_open["code"], "E7005");
  EXPECT_EQ(not_open["message"], "浏览器未打开");
  EXPECT_EQ(not_open["recoverable"], true);
  EXPECT_EQ(not_open["suggested_action"], "请先打开浏览器");
  std::vector<std::string> keys;
  for (const auto& [key, value] : not_open.items()) keys.push_back(key);
  // This order is not alphabetical, so it also shows that Json keeps its keys in the order they
  // were inserted.
  EXPECT_EQ(keys, std::vector<std::string>({"code", "message", "timestamp", "recoverable", "suggested_action"}));

  ok("open_browser");  // takes the listener's one connection
  up.finish();
  // The window stays open while its proxy port changes to a dead one, so now the proxy alone is at
  // fault and the probe's own error becomes the message.
  ok("update_browser_proxy_port", {{"port", BrowserTest::closed_port()}});
  CommandAnswer down = call("check_browser_ready");
  ASSERT_FALSE(down.ok);
  ASSERT_TRUE(down.error_is_json);
  const Json unavailable = Json::parse(down.text);
  EXPECT_EQ(unavailable["code"], "E7002");
  EXPECT_EQ(unavailable["message"], "Connection failed: Connection refused");
  EXPECT_EQ(unavailable["suggested_action"], "请确保 VPN 已连接");

  // The first listener has served its single connection, so the successful check needs a new one.
  OneConnectionListener again;
  ok("update_browser_proxy_port", {{"port", again.port()}});
  EXPECT_EQ(ok("check_browser_ready"), true);
}

TEST_F(BrowserRecords, ErrorRecordsForThePages) {
  const Json not_open = ok("get_browser_not_open_error");
  EXPECT_EQ(not_open["code"], "E7005");
  EXPECT_TRUE(not_open["timestamp"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(ok("get_proxy_unavailable_error")["message"], "代理隧道不可用");
  // A null counts as no details and gives the default text, while the empty string on the next
  // line is taken as given and yields an empty message.
  EXPECT_EQ(ok("get_proxy_unavailable_error", {{"details", nullptr}})["message"], "代理隧道不可用");
  EXPECT_EQ(ok("get_proxy_unavailable_error", {{"details", ""}})["message"], "");
  EXPECT_EQ(ok("get_proxy_unavailable_error", {{"details", "Connection timeout"}})["message"], "Connection timeout");
  EXPECT_FALSE(call("get_proxy_unavailable_error", {{"details", 5}}).ok);
}

TEST_F(BrowserRecords, ConfigurationIsReplacedWholeOrRefusedUnchanged) {
  const Json base = ok("get_browser_config");
  // The unknown key "extra" is accepted but not stored, the absent user_agent becomes null, and
  // the whole number 800 is stored as 800.0.
  Json config = {{"proxy_host", "localhost"}, {"proxy_port", 7891},         {"window_width", 800},
                 {"window_height", 600.5},    {"window_title", "Browse"}, {"devtools_enabled", true},
                 {"extra", {1, 2}}};
  EXPECT_EQ(ok("update_browser_config", {{"config", config}}), nullptr);
  // Compares the raw text, because parsed values would hide the order of the keys and the
  // difference between 800 and 800.0.
  EXPECT_EQ(call("get_browser_config").text,
            R"({"proxy_host":"localhost","proxy_port":7891,"window_width":800.0,"window_height":600.5,)"
            R"("window_title":"Browse","devtools_enabled":true,"user_agent":null})");

  // The same fields can come as an array, read by position: host, port, width, height, title,
  // devtools, user agent. Port 0 and an empty title are accepted.
  const Json array_form = {"127.0.0.1", 0, 1, 2, "", false, "UA/1"};
  EXPECT_EQ(ok("update_browser_config", {{"config", array_form}}), nullptr);
  const Json stored = ok("get_browser_config");
  EXPECT_EQ(stored["proxy_port"], 0);
  EXPECT_EQ(stored["user_agent"], "UA/1");

  struct Refusal {
    Json config;
    std::string reason;
  };
  // Copies the valid object and changes one key, so each refusal below has a single cause.
  auto with = [&](const char* key, Json value) {
    Json c = config;
    c[key] = std::move(value);
    return c;
  };
  // Unlike user_agent, a missing title is refused and not filled in.
  Json no_title = config;
  no_title.erase("window_title");
  const Refusal refusals[] = {
      {with("proxy_port", 70000), "invalid value: integer `70000`, expected u16"},
      {with("proxy_port", -1), "invalid value: integer `-1`, expected u16"},
      {with("proxy_port", 7890.5), "invalid type: floating point `7890.5`, expected u16"},
      {with("devtools_enabled", "yes"), "invalid type: string \"yes\", expected a boolean"},
      {with("user_agent", 1), "invalid type: integer `1`, expected a string"},
      {no_title, "missing field `window_title`"},
      {Json({"127.0.0.1", 7890, 1, 2}), "invalid length 4, expected struct BrowserConfig with 7 elements"},
      {Json(nullptr), "invalid type: null, expected struct BrowserConfig"},
  };
  for (const auto& r : refusals) {
    const CommandAnswer answer = call("update_browser_config", {{"config", r.config}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(r.reason), std::string::npos) << answer.text;
    // The stored configuration is still the array form from above, so a refused update has changed
    // none of its fields.
    EXPECT_EQ(ok("get_browser_config"), stored);
  }

  EXPECT_EQ(ok("update_browser_proxy_port", {{"port", 7891}}), nullptr);
  // Only the port may differ after the short command; the other six fields must survive from the
  // array form.
  Json expected = stored;
  expected["proxy_port"] = 7891;
  EXPECT_EQ(ok("get_browser_config"), expected);
  // 65536 is the first number that no longer fits in 16 bits, and a port given as text is not
  // converted.
  EXPECT_FALSE(call("update_browser_proxy_port", {{"port", 65536}}).ok);
  EXPECT_FALSE(call("update_browser_proxy_port", {{"port", "7890"}}).ok);
  EXPECT_EQ(ok("get_browser_config"), expected);
  EXPECT_TRUE(logs_.contains("Updating browser proxy port to: 7891"));
}

TEST_F(BrowserRecords, TheNextWindowTakesTheChangedTitleAndSize) {
  const std::string first = ok("open_browser").get<std::string>();
  Json config = ok("get_browser_config");
  config["window_title"] = "Second";
  config["window_width"] = 500;
  ok("update_browser_config", {{"config", config}});
  // A changed configuration does not touch the window that is already open; it keeps the options
  // it was created with.
  EXPECT_EQ(host_->window(first)->options.title, "Pelio Browser");
  // With the window still visible, open_browser would focus it and never read the new title and
  // size.
  host_->close_by_hand(first);
  ok("open_browser");
  EXPECT_EQ(host_->created().back().title, "Second");
  EXPECT_EQ(host_->created().back().width, 500.0);
}

TEST_F(BrowserRecords, ExternalLinksGoToTheOpenerAsOneArgument) {
  std::vector<std::string> opened;
  // Records each URL it is given and fails for those containing "fail", so one opener serves both
  // the success and the error cases.
  state_->browser->set_url_opener([&](const std::string& url) -> TextResult<void> {
    opened.push_back(url);
    if (url.find("fail") != std::string::npos) return std::unexpected(std::string("no handler"));
    return {};
  });
  // Spaces, quotes and characters with a meaning to a shell must arrive at the opener unchanged,
  // as one string.
  const std::string hostile = "https://example.com/a b;$(touch x)`id`|&\"'";
  EXPECT_EQ(ok("open_external_url", {{"url", hostile}}), nullptr);
  // Nothing after the scheme is required: the check looks at the start of the text only.
  EXPECT_EQ(ok("open_external_url", {{"url", "http://"}}), nullptr);
  EXPECT_EQ(opened, std::vector<std::string>({hostile, "http://"}));

  // The prefix is compared exactly: upper case is refused, and a leading space is not trimmed.
  for (const char* refused : {"HTTP://example.com", "mailto:a@example.com", "", " https://x", "file:///etc/passwd"}) {
    const CommandAnswer answer = call("open_external_url", {{"url", refused}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Invalid URL: must start with http:// or https://") << refused;
  }
  // Still the two from before, so none of the refused addresses got as far as the opener.
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(call("open_external_url", {{"url", "https://fail.test/"}}).text, "Failed to open URL: no handler");
  // The log line is written before the address is judged, so refused ones appear in it too.
  EXPECT_EQ(logs_.with_message("Opening URL in system browser: mailto:a@example.com").size(), 1u);

  state_->browser->set_url_opener(nullptr);
  EXPECT_TRUE(call("open_external_url", {{"url", "https://x.test/"}}).text.starts_with("Failed to open URL: "));
}

TEST(BrowserStatusForms, JsonAndTextForms) {
  struct Case {
    BrowserStatus status;
    Json json;
    std::string text;
  };
  // For a failure the JSON form carries the reason as it is, inside an object, while the text form
  // puts it in quotes and escapes it: a quote becomes \" and the line break becomes \n.
  const Case cases[] = {
      {BrowserStatus::idle(), "idle", "Idle"},
      {BrowserStatus::opening(), "opening", "Opening"},
      {BrowserStatus::open(), "open", "Open"},
      {BrowserStatus::closing(), "closing", "Closing"},
      {BrowserStatus::failed("bad \"x\"\n"), Json({{"error", "bad \"x\"\n"}}), R"(Error("bad \"x\"\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_status_json(c.status), c.json);
    EXPECT_EQ(browser_status_text(c.status), c.text);
  }
}

TEST(BrowserSessionIds, AreVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_session_id();
    // 32 hexadecimal digits and 4 hyphens. An ASSERT, because the indexes below need the full
    // length.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Position 14 holds the version digit; position 19 holds the variant, whose top two bits are
    // 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace pelio::test
