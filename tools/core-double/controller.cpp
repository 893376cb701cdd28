#include "controller.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <limits>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "connection_table.h"
#include "core_state.h"
#include "journal.h"
#include "loopback.h"
#include "output.h"
#include "script.h"

namespace pelio::core_double {
namespace {

constexpr std::string_view version_text = "v1.0.0-pelio-core-double";
constexpr int listen_backlog = 1024;

[[noreturn]] void hang_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one path segment; "+" stays "+" in a path.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The raw path split at "/" before decoding, so an encoded "/" stays inside its segment.
std::vector<std::string> path_segments(std::string_view raw_path) {
  std::vector<std::string> segments;
  if (raw_path.starts_with('/')) raw_path.remove_prefix(1);
  if (raw_path.empty()) return segments;
  std::size_t start = 0;
  while (true) {
    const auto slash = raw_path.find('/', start);
    segments.push_back(percent_decode(raw_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

void reply_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}
template <typename Json>
void reply_json(httplib::Response& res, int status, const Json& body) {
  reply_json(res, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void reply_message(httplib::Response& res, int status, const std::string& message) {
  nlohmann::ordered_json body;
  body["message"] = message;
  reply_json(res, status, body);
}
void reply_empty(httplib::Response& res) { res.status = 204; }

std::optional<std::uint32_t> parse_u32(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long value = std::stoull(text);
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Host and port of an http(s) URL, for a delay test of DIRECT.
std::optional<std::pair<std::string, std::uint16_t>> url_endpoint(const std::string& url) {
  std::uint16_t port = 0;
  std::string rest;
  if (url.starts_with("http://")) {
    port = 80;
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    port = 443;
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      const auto p = parse_u32(authority.substr(close + 2));
      if (!p || *p == 0 || *p > 65535) return std::nullopt;
      port = static_cast<std::uint16_t>(*p);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    const auto p = parse_u32(authority.substr(colon + 1));
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*p);
  }
  if (host.empty()) return std::nullopt;
  return std::pair{host, port};
}

}  // namespace

// Every connection is served at once, as the real core serves them: a delay test of a whole
// group arrives as one request per node at the same moment, and hanging answers hold their
// threads without keeping anybody else waiting. A connection goes to a thread that is free (its
// last connection ended) or, when none is, to a new one; a thread left without work for a few
// seconds ends. Starting a thread for every connection cost more than serving a delay test, so
// a test of thousands of nodes measured this stand-in rather than the client.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() <= waiting_) {
      wake_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here, holding up the next accept rather than dropping it.
      lock.lock();
      --workers_;
      if (tasks_.empty()) return;  // a free thread took it meanwhile
      auto task = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      task();
    }
  }

  // Waits for the connections being served, as a pool would join its workers.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    done_.wait(lock, [this] { return workers_ == 0 && tasks_.empty(); });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (stopping_) break;
      ++waiting_;
      const bool more = wake_.wait_for(lock, keep_idle, [this] { return !tasks_.empty() || stopping_; });
      --waiting_;
      if (!more) break;
    }
    if (--workers_ == 0) done_.notify_all();
  }

  static constexpr auto keep_idle = std::chrono::seconds(5);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  std::size_t waiting_ = 0;
  std::size_t workers_ = 0;
  bool stopping_ = false;
};

struct Controller::Impl {
  explicit Impl(ControllerContext c) : ctx(std::move(c)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& target = req.target;
    const std::string raw_path = target.substr(0, target.find('?'));
    std::optional<std::string> authorization;
    if (req.has_header("Authorization")) authorization = req.get_header_value("Authorization");
    ctx.journal.request(req.method, target, authorization, req.body);

    if (ctx.script.hang) hang_forever();
    if (const FixedResponse* fixed = ctx.script.match(req.method, raw_path)) {
      if (fixed->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fixed->delay_ms));
      if (fixed->hang) hang_forever();
      res.status = fixed->status;
      if (!fixed->body.empty()) res.set_content(fixed->body, fixed->content_type);
      return;
    }

    const std::string secret = ctx.state.secret();
    if (!secret.empty() && (!authorization || *authorization != "Bearer " + secret)) {
      reply_message(res, 401, "Unauthorized");
      return;
    }
    route(req, res, path_segments(raw_path));
  }

  void route(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& path) {
    const std::string& method = req.method;
    const auto n = path.size();
    const std::string head = n > 0 ? path[0] : std::string{};
    bool known = true;
    if (n == 0) {
      if (method == "GET") return reply_json(res, 200, std::string(R"({"hello":"mihomo"})"));
    } else if (head == "version" && n == 1) {
      if (method == "GET") {
        nlohmann::ordered_json body;
        body["meta"] = true;
        body["version"] = version_text;
        return reply_json(res, 200, body);
      }
    } else if (head == "configs" && n == 1) {
      if (method == "GET") return reply_json(res, 200, ctx.state.configs_json());
      if (method == "PATCH") return patch_configs(req, res);
      if (method == "PUT") return reload_configs(req, res);
    } else if (head == "proxies" && n == 1) {
      if (method == "GET") return reply_json(res, 200, ctx.state.proxies_json());
    } else if (head == "proxies" && n == 2) {
      if (method == "GET") {
        const auto proxy = ctx.state.proxy_json(path[1]);
        if (!proxy) return reply_message(res, 404, "Resource not found");
        return reply_json(res, 200, *proxy);
      }
      if (method == "PUT") return select(req, res, path[1]);
    } else if (head == "proxies" && n == 3 && path[2] == "delay") {
      if (method == "GET") return delay_test(req, res, path[1]);
    } else if (head == "rules" && n == 1) {
      if (method == "GET") return reply_json(res, 200, ctx.state.rules_json());
    } else if (head == "connections" && n == 1) {
      if (method == "GET") return reply_json(res, 200, ctx.connections.snapshot());
      if (method == "DELETE") {
        ctx.connections.close_all();
        return reply_empty(res);
      }
    } else if (head == "connections" && n == 2) {
      if (method == "DELETE") {
        ctx.connections.close(path[1]);
        return reply_empty(res);
      }
    } else {
      known = false;
    }
    if (known) return reply_message(res, 405, "Method Not Allowed");
    reply_message(res, 404, "Resource not found");
  }

  void patch_configs(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return reply_message(res, 400, "Body invalid");
    if (auto patched = ctx.state.patch(body); !patched) return reply_message(res, 400, patched.error());
    ctx.ports_changed();
    reply_empty(res);
  }

  void reload_configs(const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply_message(res, 400, "Body invalid");
    const std::string path = body.contains("path") && body["path"].is_string() ? body["path"].get<std::string>() : "";
    const std::string payload =
        body.contains("payload") && body["payload"].is_string() ? body["payload"].get<std::string>() : "";
    if (payload.empty() && !path.empty() && !path.starts_with('/')) {
      return reply_message(res, 400, "path is not a absolute path");
    }
    const auto config = !payload.empty() ? load_core_config_text(payload)
                                         : load_core_config_file(path.empty() ? ctx.config_path : path);
    if (!config) return reply_message(res, 400, config.error());
    // Only "force=true" counts as forced.
    const bool force = req.has_param("force") && req.get_param_value("force") == "true";
    ctx.state.reload(*config, force);
    out_line("info", "Configuration reloaded from " + (payload.empty() ? (path.empty() ? ctx.config_path : path) : "payload"));
    ctx.ports_changed();
    reply_empty(res);
  }

  void select(const httplib::Request& req, httplib::Response& res, const std::string& group) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return reply_message(res, 400, "Body invalid");
    }
    switch (ctx.state.select(group, body["name"].get<std::string>())) {
      case SelectOutcome::Selected: return reply_empty(res);
      case SelectOutcome::NotFound: return reply_message(res, 404, "Resource not found");
      case SelectOutcome::NotSelector: return reply_message(res, 400, "Must be a Selector");
      case SelectOutcome::NotMember: return reply_message(res, 400, "Selector update error: proxy not exist");
    }
  }

  // The delay is the time a TCP connect to the node's server takes (at least 1 ms, so a
  // success never reads as the 0 of a failed test).
  void delay_test(const httplib::Request& req, httplib::Response& res, const std::string& name) {
    const DelayPlan plan = ctx.state.delay_plan(name);
    if (plan.kind == DelayPlan::Kind::Unknown) return reply_message(res, 404, "Resource not found");
    const std::string url = req.get_param_value("url");
    // The core reads the time-out as a signed 16-bit number: above 32767 is refused; a negative
    // one has run out before the test begins.
    const std::string timeout_text = req.get_param_value("timeout");
    const bool negative = timeout_text.starts_with('-');
    const auto magnitude = parse_u32(negative ? timeout_text.substr(1) : timeout_text);
    if (url.empty() || !magnitude || *magnitude > (negative ? 32768u : 32767u)) return reply_message(res, 400, "Body invalid");
    const std::optional<std::uint32_t> timeout = negative ? 0u : *magnitude;

    std::string host;
    std::uint16_t port = 0;
    if (plan.kind == DelayPlan::Kind::Node) {
      host = plan.server;
      port = plan.port;
    } else if (plan.kind == DelayPlan::Kind::Direct) {
      const auto endpoint = url_endpoint(url);
      if (!endpoint) return fail_delay(res, plan, 400, "invalid test URL");
      host = endpoint->first;
      port = endpoint->second;
    } else {
      return fail_delay(res, plan, 503, "An error occurred in the delay test: rejected");
    }
    const auto address = loopback_destination(host, port);
    if (!address) {
      ctx.journal.refused("delay-test", host_port(host, port));
      err_line("pelio-core-double: refused a delay test to " + host_port(host, port) +
               ": the stand-in core connects to loopback destinations only");
      return fail_delay(res, plan, 503, "An error occurred in the delay test: destination not on loopback");
    }
    const ConnectResult result = connect_with_timeout(*address, std::chrono::milliseconds(*timeout));
    switch (result.outcome) {
      case ConnectOutcome::Connected: {
        ::close(result.fd);
        // The time the real core would spend reaching the test address through the node.
        if (ctx.script.delay_test_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ctx.script.delay_test_ms));
        const double millis =
            std::chrono::duration<double, std::milli>(result.elapsed).count() + ctx.script.delay_test_ms;
        const auto delay = static_cast<std::uint32_t>(std::max(1.0, std::ceil(millis)));
        ctx.state.record_delay(plan.tested, delay);
        nlohmann::ordered_json body;
        body["delay"] = delay;
        return reply_json(res, 200, body);
      }
      case ConnectOutcome::TimedOut: return fail_delay(res, plan, 504, "Timeout");
      case ConnectOutcome::Refused:
      case ConnectOutcome::Failed:
        return fail_delay(res, plan, 503, "An error occurred in the delay test: " + result.error);
    }
  }

  void fail_delay(httplib::Response& res, const DelayPlan& plan, int status, const std::string& message) {
    ctx.state.record_delay(plan.tested, 0);
    reply_message(res, status, message);
  }

  ControllerContext ctx;
  httplib::Server server;
  int listening_socket = -1;
  std::thread thread;
};

Controller::Controller(ControllerContext context) : impl_(std::make_unique<Impl>(std::move(context))) {
  impl_->server.new_task_queue = [] { return new ConnectionThreads(); };
  // Answers go out at once, as the real core's do: headers and body are separate writes, which
  // Nagle would hold back for the client's delayed acknowledgement (up to 40 ms a request). The
  // HTTP library is a compiled one, so its defaults are changed here, not by its macros.
  impl_->server.set_tcp_nodelay(true);
  // The real core keeps a client's connection open for as many requests as it sends; the
  // library's default closes it after five, which would make every poller connect anew.
  impl_->server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // The listening socket is noted so its backlog can be raised once it listens. Its options are
  // the real core's (Go's): the address may be taken again while connections of an earlier run
  // still close (the library's own choice, a shared port, leaves those closing connections
  // blocking the next core's start on the port), and no second listener shares it.
  impl_->server.set_socket_options([impl = impl_.get()](int sock) {
    const int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    impl->listening_socket = sock;
  });
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  const std::string any = R"([\s\S]*)";
  impl_->server.Get(any, handler);
  impl_->server.Put(any, handler);
  impl_->server.Patch(any, handler);
  impl_->server.Delete(any, handler);
  impl_->server.Post(any, handler);
}

Controller::~Controller() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::uint16_t, std::string> Controller::bind(const ControllerAddress& address) {
  int port = address.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(address.host);
    if (port <= 0) return std::unexpected("listen tcp " + host_port(address.host, 0) + ": bind failed");
  } else if (!impl_->server.bind_to_port(address.host, port)) {
    return std::unexpected("listen tcp " + host_port(address.host, address.port) + ": bind: address already in use");
  }
  // The library listens with a backlog of 5; a delay test of a whole group opens dozens of
  // controller connections at once, whose handshakes would then drop into one-second retries.
  // Listening again on the same socket only changes its backlog.
  if (impl_->listening_socket >= 0) ::listen(impl_->listening_socket, listen_backlog);
  return static_cast<std::uint16_t>(port);
}

void Controller::run_in_background() {
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

}  // namespace pelio::core_double
