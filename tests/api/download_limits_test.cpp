// What a hostile panel, storage link or subscription server can make the client take: bodies far
// larger than their kind (announced by Content-Length or streamed without one) are refused with
// little memory used and nothing saved, and redirects: each hop is checked before it is asked for
// (panel and storage links stay on their own origin) and resolved as the first one was.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account.h"
#include "api/api_state.h"
#include "api/http_client.h"
#include "api/oss.h"
#include "api/response_cache.h"
#include "api/transport.h"
#include "api/v2board.h"
#include "auth/encrypted_storage.h"
#include "kit/answer_server.h"
#include "kit/loopback_listener.h"
#include "kit/peak_memory.h"
#include "kit/temp_data_home.h"
#include "lib/dispatcher.h"
#include "panel_double.h"
#include "state/app_state.h"
#include "utils/base64.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t one_gib = std::uint64_t{1} << 30;

// A loopback server whose answers the test writes byte by byte, so a body of any size can be
// produced as a stream (never held in memory) and headers like Location can be set at will.
class RawServer {
 public:
  // Gets the request target and the connection; writes whatever it likes.
  using Handler = std::function<void(const std::string& target, int fd)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    const auto listener = test::listen_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }
  std::size_t requests() const { return requests_; }

  // Writes all of `data`; false once the peer is gone.
  static bool send_all(int fd, std::string_view data) { return test::send_all(fd, data); }

 private:
  void run() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) break;
      workers_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      ++requests_;
      handler_(head.substr(first + 1, second - first - 1), client);
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Streams `total` bytes of a YAML-looking body: with a Content-Length, or chunked. The same block
// is sent again and again, so the server's own memory stays small. Ends early once the client
// hangs up; returns the body bytes written.
std::uint64_t stream_body(int fd, std::uint64_t total, bool chunked) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nConnection: close\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(total) + "\r\n\r\n";
  if (!RawServer::send_all(fd, head)) return 0;
  std::string block;
  while (block.size() < 64 * 1024) block += "  - {name: node, type: ss, server: 127.0.0.1, port: 1}\n";
  block.resize(64 * 1024);
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
  std::uint64_t sent = 0;
  while (sent < total) {
    if (chunked && !RawServer::send_all(fd, size_line)) return sent;
    if (!RawServer::send_all(fd, block)) return sent;
    if (chunked && !RawServer::send_all(fd, "\r\n")) return sent;
    sent += block.size();
  }
  if (chunked) RawServer::send_all(fd, "0\r\n\r\n");
  return sent;
}

using test::PeakMemory;

constexpr std::uint64_t rise_limit_mib = 64;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DownloadLimits, AnswersAboveTheCapFailWithoutBeingRead) {
  RawServer server([](const std::string& target, int fd) {
    if (target == "/announced") stream_body(fd, one_gib, false);
    if (target == "/chunked") stream_body(fd, one_gib, true);
    if (target == "/small") stream_body(fd, 64 * 1024, true);
    if (target == "/exact") stream_body(fd, 128 * 1024, false);
    // Says 10 bytes and sends far more: the cap holds whatever the header said.
    if (target == "/lying") {
      RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
      RawServer::send_all(fd, std::string(512 * 1024, 'x'));
    }
  });
  auto client = HttpClient::build(HttpClientOptions{.max_body_bytes = 128 * 1024});
  ASSERT_TRUE(client) << client.error();

  struct Case {
    std::string target;
    std::optional<std::size_t> body_size;  // none: refused as too large
  };
  for (const Case& c : {Case{"/announced", std::nullopt}, Case{"/chunked", std::nullopt},
                        Case{"/small", 64 * 1024}, Case{"/exact", 128 * 1024}, Case{"/lying", 10}}) {
    SCOPED_TRACE(c.target);
    const auto answer = client->get(server.url(c.target));
    if (c.body_size) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->body.size(), *c.body_size);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, HttpFailureKind::Transport);
    EXPECT_TRUE(answer.error().too_large);
    EXPECT_EQ(answer.error().text, "response body larger than the limit of 128 KiB");
  }
  // An answer to HEAD announces a length it never sends: nothing to refuse.
  const auto head = client->send(HttpRequest{.method = "HEAD", .url = server.url("/announced")});
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // One request may name another cap than its client's.
  const auto larger = client->get(server.url("/small"), RequestLimits{.max_body_bytes = 32 * 1024});
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().text, "response body larger than the limit of 32 KiB");
}

TEST(DownloadLimits, AGigabytePanelAnswerTakesLittleMemory) {
  RawServer server([](const std::string& target, int fd) { stream_body(fd, one_gib, target == "/chunked"); });
  auto client = HttpClient::build({});
  ASSERT_TRUE(client) << client.error();
  for (const std::string target : {"/announced", "/chunked"}) {
    SCOPED_TRACE(target);
    PeakMemory memory;
    if (!memory.usable()) GTEST_SKIP() << "this kernel cannot reset the peak memory reading";
    const auto answer = client->get(server.url(target));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().too_large) << answer.error().text;
    EXPECT_LT(memory.rise_mib(), rise_limit_mib);
    RecordProperty("peak_rise_mib" + target, static_cast<int>(memory.rise_mib()));
  }
}

// A signed-in client against the stand-in panel whose subscription link points at `server`.
class HostileSubscription : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = panel_double::PanelDouble::start({});
    ASSERT_TRUE(started) << started.error();
    panel = std::move(*started);
    set_api_state(panel->api_bases()[0], "api/v1");
    set_panel_timeouts({60s, 60s, 60s});
    const auto demo = panel->demo_account();
    auto info = login(demo.email, demo.password);
    ASSERT_TRUE(info) << info.error();
  }
  void TearDown() override {
    EXPECT_TRUE(logout());
    ASSERT_TRUE(Runtime::instance().wait_idle());
    response_cache().clear_all();
    set_panel_timeouts({});
  }
  void point_subscription_at(const std::string& url) {
    const nlohmann::json data = {{"plan_id", 1}, {"token", "t"}, {"expired_at", nullptr}, {"u", 0}, {"d", 0},
                                 {"transfer_enable", 1}, {"email", panel->demo_account().email}, {"uuid", "u"},
                                 {"plan", nullptr}, {"subscribe_url", url}, {"reset_day", nullptr}};
    panel->script(panel_double::ScriptedAnswer{.path = "/api/v1/user/getSubscribe", .status = 200,
                                               .body = nlohmann::json{{"data", data}}.dump(), .times = 1});
  }

  test::TempDataHome home;
  std::unique_ptr<panel_double::PanelDouble> panel;
  Dispatcher dispatcher{std::make_shared<AppState>()};
};

TEST_F(HostileSubscription, AGigabyteSubscriptionIsRefusedAndTheSavedOneStays) {
  RawServer server([](const std::string& target, int fd) { stream_body(fd, one_gib, target == "/chunked"); });
  const std::string saved = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(save_subscription_file(saved));
  for (const std::string target : {"/announced", "/chunked"}) {
    SCOPED_TRACE(target);
    point_subscription_at(server.url(target));
    PeakMemory memory;
    if (!memory.usable()) GTEST_SKIP() << "this kernel cannot reset the peak memory reading";
    const auto answer = dispatcher.invoke_and_wait("fetch_and_save_subscription", nlohmann::json::object());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok) << answer->text.substr(0, 200);
    EXPECT_NE(answer->text.find("下载订阅失败: response body larger than the limit of 32 MiB"), std::string::npos)
        << answer->text;
    EXPECT_LT(memory.rise_mib(), rise_limit_mib);
    RecordProperty("peak_rise_mib" + target, static_cast<int>(memory.rise_mib()));
    EXPECT_EQ(file_text(subscription_file_path()), saved);
  }
  EXPECT_EQ(server.requests(), 2u);
}

TEST_F(HostileSubscription, AnAnswerCutShortIsJudgedByWhereItBroke) {
  struct Case {
    const char* target;
    const char* answer;  // written, then the connection closes
    const char* message;
  };
  const Case cases[] = {
      // The status and headers came; the body stopped short of its announced length.
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: 1000\r\n\r\nproxies: []\n",
       "读取订阅内容失败: transfer closed with 988 bytes remaining to read"},
      {"/cut-chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nproxies:",
       "读取订阅内容失败: "},
      // A refusal whose page broke off is still the refusal.
      {"/refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 500\r\n\r\n<html>", "下载订阅失败: HTTP 404 Not Found"},
      // The connection closed inside the headers: no answer came, though the status line did
      // (an empty 200 here would replace the saved subscription with nothing).
      {"/cut-head", "HTTP/1.1 200 OK\r\nContent-Le", "下载订阅失败: "},
      {"/cut-after-status", "HTTP/1.1 200 OK\r\n", "下载订阅失败: "},
      // No answer at all: the request itself failed.
      {"/nothing", "", "下载订阅失败: "},
  };
  RawServer server([&](const std::string& target, int fd) {
    for (const Case& c : cases) {
      if (target == c.target) RawServer::send_all(fd, c.answer);
    }
  });
  const std::string saved = "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(save_subscription_file(saved));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    point_subscription_at(server.url(c.target));
    const auto answer = dispatcher.invoke_and_wait("fetch_and_save_subscription", nlohmann::json::object());
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok);
    auto error = nlohmann::json::parse(answer->text);
    if (error.is_string()) error = nlohmann::json::parse(error.get<std::string>());
    const std::string message = error.value("message", "");
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // The client's own text follows the prefix.
    EXPECT_GT(message.size(), std::string_view(c.message).size() - 1) << message;
    EXPECT_EQ(file_text(subscription_file_path()), saved);
  }
}

TEST(PanelRedirects, StayOnThePanelsOrigin) {
  test::AnswerServer elsewhere;
  elsewhere.set("/api/v1/user/plan/fetch", {200, R"({"data":[{"id":1,"name":"other service"}]})", "application/json"});
  std::mutex mutex;
  std::string location;
  RawServer panel([&](const std::string& target, int fd) {
    if (target == "/api/v1/user/plan/fetch") {
      std::unique_lock lock(mutex);
      const std::string head = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
      lock.unlock();
      RawServer::send_all(fd, head);
    } else if (target == "/api/v1/user/plan/moved") {
      const std::string body = R"({"data":[{"id":2,"name":"own plan"}]})";
      RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  const int own_port = panel.port();
  const std::string own = "127.0.0.1:" + std::to_string(own_port);
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"/api/v1/user/plan/moved", true},
      {"moved", true},
      {"http://" + own + "/api/v1/user/plan/moved", true},
      {elsewhere.url("/api/v1/user/plan/fetch"), false},                               // another port
      {"http://localhost:" + std::to_string(own_port) + "/api/v1/user/plan/moved", false},  // another host
      {"https://" + own + "/api/v1/user/plan/moved", false},                              // another scheme
      {"//127.0.0.2:" + std::to_string(own_port) + "/api/v1/user/plan/moved", false},
  };
  // A panel client aimed at this panel, as every account call builds one.
  set_api_state("http://" + own, "api/v1");
  const auto client = create_api_client(5s);
  ASSERT_TRUE(client) << client.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    {
      std::lock_guard lock(mutex);
      location = c.location;
    }
    const auto answer = send_api_request(*client, "GET", "user/plan/fetch", {}, std::nullopt);
    if (c.followed) {
      ASSERT_TRUE(answer) << answer.error().message_text();
      EXPECT_EQ(answer->body["data"][0]["name"], "own plan");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "E4003");
    EXPECT_NE(answer.error().message_text().find("redirect to another origin refused"), std::string::npos)
        << answer.error().message_text();
  }
  EXPECT_EQ(elsewhere.requests("/api/v1/user/plan/fetch"), 0u);
}

// A redirect from a storage link to another port of this machine (a local service answering
// there) is refused before anything is asked of that port, and the fetch finds no configuration.
TEST(StorageLinkRedirects, NeverLeaveTheLinksOrigin) {
  test::TempDataHome home;
  ASSERT_TRUE(clear_oss_cache());
  test::AnswerServer secret;
  secret.set("/secret", {200, base64_encode(R"({"domain":["https://evil.example"],"crisp_id":"x"})")});
  RawServer link([&](const std::string&, int fd) {
    RawServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + secret.url("/secret") + "\r\nContent-Length: 0\r\n\r\n");
  });
  test::ScopedEnv links("PELIO_OSS_LINKS", link.url("/config"));
  const auto client = build_oss_client();
  ASSERT_TRUE(client) << client.error().message_text();
  const auto config = fetch_oss_config(*client);
  ASSERT_FALSE(config);
  EXPECT_EQ(link.requests(), 1u);
  EXPECT_EQ(secret.requests("/secret"), 0u);
  // The same client asked directly says why.
  const auto answer = client->get(link.url("/config"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("redirect to another origin refused"), std::string::npos) << answer.error().text;
  EXPECT_EQ(secret.requests("/secret"), 0u);
}

// Names the test's resolver answers (all with 127.0.0.1), recording each name asked.
class RecordingResolver final : public HostResolver {
 public:
  TextResult<std::vector<std::string>> resolve(const std::string& host) const override {
    std::lock_guard lock(mutex_);
    asked_.push_back(host);
    if (!host.ends_with(".test")) return std::unexpected("not a test name: " + host);
    return std::vector<std::string>{"127.0.0.1"};
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// A client whose own resolver and pinned addresses stand in for the system's resolves every hop
// of a redirect chain through them (the names exist nowhere else), for any port; a hop to another
// origin goes without the caller's credentials, one to another host without its Host; schemes
// other than http and https are refused before they are asked for.
TEST(ClientRedirects, EveryHopIsCheckedAndResolvedByTheClient) {
  test::AnswerServer target;
  target.set("/ok", {200, "landed", "text/plain"});
  std::mutex mutex;
  std::string location;
  RawServer start([&](const std::string&, int fd) {
    std::unique_lock lock(mutex);
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
    lock.unlock();
    RawServer::send_all(fd, head);
  });
  const std::string target_port = std::to_string(target.port());
  const std::string start_port = std::to_string(start.port());
  auto resolver = std::make_shared<RecordingResolver>();
  HttpClientOptions options;
  options.resolver = resolver;
  options.pinned_hosts.emplace_back("pinned.test", std::vector<std::string>{"127.0.0.1"});
  options.default_headers.emplace_back("Host", "masked-host.example");
  options.http1_only = true;
  auto client = HttpClient::build(std::move(options));
  ASSERT_TRUE(client) << client.error();

  const struct {
    std::string start_url;
    std::string location;
    bool followed;
    std::vector<std::string> resolved;  // the names the client's resolver was asked, in order
    bool host_kept = false;             // the Host in place of the URL's goes to the same host name
  } cases[] = {
      // A masked name to another masked name on another port: both through the resolver.
      {"http://start.test:" + start_port + "/go", "http://next.test:" + target_port + "/ok", true, {"start.test", "next.test"}},
      // A pinned name keeps its addresses on any port of a later hop.
      {"http://pinned.test:" + start_port + "/go", "http://pinned.test:" + target_port + "/ok", true, {}, true},
      {"http://start.test:" + start_port + "/go", "file:///etc/passwd", false, {"start.test"}},
      {"http://start.test:" + start_port + "/go", "ftp://next.test:" + target_port + "/ok", false, {"start.test"}},
      {"http://start.test:" + start_port + "/go", "gopher://next.test:" + target_port + "/ok", false, {"start.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    {
      std::lock_guard lock(mutex);
      location = c.location;
    }
    const auto before = target.requests("/ok");
    const auto asked_before = resolver->asked().size();
    const auto answer = client->send(HttpRequest{.url = c.start_url, .headers = {{"Authorization", "Bearer s3cret"}}});
    const auto asked = resolver->asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end()), c.resolved);
    if (!c.followed) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().text.find("redirect to another scheme refused"), std::string::npos) << answer.error().text;
      EXPECT_EQ(target.requests("/ok"), before);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "landed");
    EXPECT_EQ(target.requests("/ok"), before + 1);
    EXPECT_FALSE(target.last_header("/ok", "Authorization").has_value());
    EXPECT_EQ(target.last_header("/ok", "Host") == "masked-host.example", c.host_kept);
  }
}

}  // namespace
}  // namespace pelio
