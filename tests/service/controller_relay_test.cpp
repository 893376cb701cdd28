// The controller relay over loopback, in front of a controller stand-in that answers only the
// service's secret: plain requests and chunked streams pass unchanged both ways, refusals never
// reach the core, a reload never opens a controller the account chose, and a stopped relay lets
// its port go.

#include <utility>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/controller_relay.h"
#include "utils/yaml.h"

namespace pelio::helper::relay {
namespace {

constexpr const char* core_secret = "core-secret";
constexpr const char* account_secret = "account-secret";

// The core's controller: what it received, in order.
class CoreStandIn {
 public:
  CoreStandIn() {
    // Every request is recorded once its body is read (by the routed handler), or at once when
    // its secret is wrong.
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Authorization") != std::string("Bearer ") + core_secret) {
        record(request);
        response.status = 401;
        response.set_content(R"({"message":"Unauthorized"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/proxies", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_content(R"({"proxies":{"GLOBAL":{"now":"DIRECT"}}})", "application/json");
    });
    server_.Put("/proxies/GLOBAL", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 204;
    });
    server_.Get("/proxies/HK 01/delay", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_content(R"({"delay":)" + request.get_param_value("timeout").substr(0, 2) + "}", "application/json");
    });
    // A reload's controller is taken as a core that applied it would: another address is
    // listened on at once.
    server_.Put("/configs", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      const auto config = yaml::parse(body.is_object() ? body.value("payload", "") : "");
      const yaml::Node* controller = config && *config ? (*config)->find("external-controller") : nullptr;
      if (controller != nullptr && controller->text() != "127.0.0.1:" + std::to_string(port_)) {
        const auto colon = controller->text().rfind(':');
        const auto port = static_cast<std::uint16_t>(std::stoi(controller->text().substr(colon + 1)));
        std::lock_guard lock(mutex_);
        opened_.emplace_back(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
      }
      response.status = 204;
    });
    for (const char* update : {"/configs/geo", "/providers/proxies/sub"}) {
      const auto updated = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = 204;
      };
      server_.Post(update, updated);
      server_.Put(update, updated);
    }
    server_.Get("/traffic", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        const std::string line = R"({"up":1,"down":2})" "\n";
        sink.write(line.data(), line.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait for the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CoreStandIn() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    received_.push_back(request.method + " " + request.path + " " + request.body);
  }

  httplib::Server server_;
  boost::asio::io_context io_;
  std::vector<boost::asio::ip::tcp::acceptor> opened_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
};

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

bool listening(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  return !ec;
}

class RelayOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ControllerRelay::open(RelayOptions{
        .account = {"127.0.0.1", 0, account_secret},
        .core_secret = core_secret,
        .policy = RelayPolicy("/nonexistent/runtime.yaml", 1000, "/nonexistent/core-1000"),
    });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    relay_ = std::move(*opened);
    relay_->core_listening(static_cast<std::uint16_t>(core_.port()));
  }

  httplib::Client client(const std::string& secret = account_secret) {
    httplib::Client c("127.0.0.1", relay_->port());
    if (!secret.empty()) c.set_bearer_token_auth(secret);
    return c;
  }

  CoreStandIn core_;
  std::unique_ptr<ControllerRelay> relay_;
};

TEST_F(RelayOverLoopback, RequestsPassUnchangedWithTheServicesSecret) {
  auto c = client();
  c.set_keep_alive(true);
  auto answer = c.Get("/proxies");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"proxies":{"GLOBAL":{"now":"DIRECT"}}})");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  // On the same connection: a selection and a delay test.
  answer = c.Put("/proxies/GLOBAL", R"({"name":"HK 01"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  answer = c.Get("/proxies/HK%2001/delay?timeout=5000&url=http%3A%2F%2Fcp.cloudflare.com");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"delay":50})");

  const auto received = core_.received();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[1], R"(PUT /proxies/GLOBAL {"name":"HK 01"})");
}

// The updates fetch again what the running configuration names: they reach the core as they are
// asked for, without the body the account sent.
TEST_F(RelayOverLoopback, TheUpdatesReachTheCoreWithoutTheBodySent) {
  auto c = client();
  const std::string body = R"({"path":"/elsewhere","payload":"x"})";
  auto answer = c.Post("/configs/geo", body, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  answer = c.Put("/providers/proxies/sub", body, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(core_.received(), (std::vector<std::string>{"POST /configs/geo ", "PUT /providers/proxies/sub "}));
}

TEST_F(RelayOverLoopback, AStreamArrivesLineByLine) {
  auto c = client();
  std::string got;
  const auto answer = c.Get("/traffic", [&](const char* data, std::size_t size) {
    got.append(data, size);
    return std::count(got.begin(), got.end(), '\n') < 3;  // the stream never ends by itself
  });
  EXPECT_FALSE(answer);  // ended by the test, not by the stream
  EXPECT_TRUE(got.starts_with(R"({"up":1,"down":2})" "\n" R"({"up":1,"down":2})" "\n" R"({"up":1,"down":2})" "\n")) << got;
}

TEST_F(RelayOverLoopback, RefusalsNeverReachTheCore) {
  struct Case {
    std::string secret, method, target, body;
    int status;
  };
  for (const auto& r : std::vector<Case>{
           {"", "GET", "/proxies", "", 401},
           {"wrong", "GET", "/proxies", "", 401},
           {core_secret, "GET", "/proxies", "", 401},  // the core's secret is not the account's
           {account_secret, "PUT", "/configs", R"({"path":"/etc/shadow"})", 400},
           {account_secret, "PUT", "/configs", R"({"payload":"socks-port: 1080\nport: 80\n"})", 400},
           {account_secret, "PATCH", "/configs", R"({"redir-port":25})", 400},
           {account_secret, "POST", "/upgrade/geo", "", 403},
           {account_secret, "POST", "/restart", "", 403},
           {account_secret, "GET", "/upgrade/ui", "", 403},  // asked for as a WebSocket below
           {account_secret, "GET", "/proxies", "", 403},     // the same
           {account_secret, "POST", "/configs/other", "", 403},
           {account_secret, "PUT", "/configs", R"({"payload":"external-controller-tls: 127.0.0.1:9443\n"})", 400},
       }) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    auto c = client(r.secret);
    const auto answer = c.send([&] {
      httplib::Request request;
      request.method = r.method;
      request.path = r.target;
      request.body = r.body;
      if (!r.secret.empty()) request.set_header("Authorization", "Bearer " + r.secret);
      if (r.method == "GET" && r.status == 403) {
        request.set_header("Connection", "Upgrade");
        request.set_header("Upgrade", "websocket");
        request.set_header("Sec-WebSocket-Version", "13");
        request.set_header("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      }
      return request;
    }());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status);
    EXPECT_TRUE(answer->body.starts_with(R"({"message":")")) << answer->body;
  }
  EXPECT_TRUE(core_.received().empty());

  // An inline reload that passes goes on as the core's own body, naming the controller the core
  // already serves and the service's secret, not the account's.
  const int chosen = free_port();
  auto c = client();
  const auto answer =
      c.Put("/configs?force=true",
            R"({"payload":"mixed-port: 7891\nexternal-controller: 127.0.0.1:)" + std::to_string(chosen) +
                R"(\nsecret: mine\n","Path":""})",
            "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  ASSERT_EQ(core_.received().size(), 1U);
  const std::string reloaded = core_.received()[0];
  EXPECT_TRUE(reloaded.starts_with("PUT /configs {")) << reloaded;
  const auto payload = nlohmann::json::parse(reloaded.substr(reloaded.find('{'))).at("payload").get<std::string>();
  const auto config = yaml::parse(payload);
  ASSERT_TRUE(config && *config) << payload;
  EXPECT_EQ((*config)->find("external-controller")->text(), "127.0.0.1:" + std::to_string(core_.port())) << payload;
  EXPECT_EQ((*config)->find("secret")->text(), core_secret) << payload;
  EXPECT_EQ((*config)->find("mixed-port")->text(), "7891") << payload;
  EXPECT_EQ(payload.find("mine"), std::string::npos) << payload;
  EXPECT_FALSE(listening(chosen));
}

TEST_F(RelayOverLoopback, AnEndedRelayLetsItsPortGo) {
  const auto port = relay_->port();
  auto kept = client();
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/proxies"));
  relay_.reset();
  // The same address can be taken again at once (a START after a STOP).
  auto again = ControllerRelay::open(RelayOptions{
      .account = {"127.0.0.1", port, account_secret},
      .core_secret = core_secret,
      .policy = RelayPolicy("/nonexistent/runtime.yaml", 1000, "/nonexistent/core-1000"),
  });
  ASSERT_TRUE(again.has_value()) << again.error();
  (*again)->core_listening(static_cast<std::uint16_t>(core_.port()));
  httplib::Client fresh("127.0.0.1", port);
  fresh.set_bearer_token_auth(account_secret);
  const auto answer = fresh.Get("/proxies");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What a connection gets until the relay closes it (nothing: closed without an answer).
std::string until_closed(tcp::socket& socket) {
  std::string got;
  boost::system::error_code ec;
  char buffer[4096];
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), ec)) > 0 || !ec;) got.append(buffer, n);
  return got;
}

tcp::socket connected(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return socket;
}

const std::string authorized_get =
    std::string("GET /proxies HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer ") + account_secret +
    "\r\n\r\n";

// Another local account, which does not know the secret, can hold no connection past the time
// for the first request's head, nor more connections than the relay serves; a head past its
// limit and a large body behind a wrong secret are turned away unread.
TEST(RelayLimits, ConnectionsOfStrangersAreBounded) {
  CoreStandIn core;
  auto opened = ControllerRelay::open(RelayOptions{
      .account = {"127.0.0.1", 0, account_secret},
      .core_secret = core_secret,
      .policy = RelayPolicy("/nonexistent/runtime.yaml", 1000, "/nonexistent/core-1000"),
      .max_connections = 2,
      .first_request_timeout = std::chrono::milliseconds(1500),
  });
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& relay = **opened;
  relay.core_listening(static_cast<std::uint16_t>(core.port()));
  asio::io_context io;

  auto first = connected(io, relay.port());
  auto second = connected(io, relay.port());
  // Both places are taken: a third connection is closed unanswered, whatever it sends.
  auto third = connected(io, relay.port());
  asio::write(third, asio::buffer(authorized_get));
  EXPECT_EQ(until_closed(third), "");
  // The silent ones are dropped once their time is up; then the relay serves again.
  EXPECT_EQ(until_closed(first), "");
  EXPECT_EQ(until_closed(second), "");
  auto fourth = connected(io, relay.port());
  asio::write(fourth, asio::buffer(authorized_get));
  EXPECT_TRUE(until_closed(fourth).starts_with("HTTP/1.1 200 OK\r\n"));

  auto huge_head = connected(io, relay.port());
  const std::string head = "GET /proxies HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  boost::system::error_code ignored;
  asio::write(huge_head, asio::buffer(head), ignored);
  EXPECT_EQ(until_closed(huge_head), "");

  auto large_body = connected(io, relay.port());
  asio::write(large_body, asio::buffer(std::string("PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
                                                   "Content-Length: 100000000\r\n\r\n")));
  EXPECT_TRUE(until_closed(large_body).starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  // With the secret, a body past the largest configuration is refused before it is read.
  auto too_large = connected(io, relay.port());
  asio::write(too_large, asio::buffer(std::string("PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
                                      account_secret + "\r\nContent-Length: 100000000\r\n\r\n"));
  EXPECT_TRUE(until_closed(too_large).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(core.received().size(), 1U);
}

}  // namespace
}  // namespace pelio::helper::relay
