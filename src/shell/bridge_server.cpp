#include "shell/bridge_server.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "platform/process_memory.h"
#include "shell/plugin.h"
#include "shell/worker_pool.h"
#include "utils/app_handle.h"
#include "utils/json_strict.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::shell::bridge";
constexpr std::string_view token_cookie = "pelio_token";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

// One listener of the event stream: a queue that the emitting threads fill.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> frames;
  bool closed = false;

  void push(std::string frame) {
    {
      std::lock_guard lock(mutex);
      if (frames.size() >= 10000) frames.pop_front();  // a stalled reader must not grow memory forever
      frames.push_back(std::move(frame));
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

std::string sse_frame(const std::string& event, const std::string& payload) {
  std::string frame = "event: " + event + "\n";
  // A payload with line breaks is sent as several data lines, as the format wants.
  std::size_t start = 0;
  for (;;) {
    const auto nl = payload.find('\n', start);
    frame += "data: " + payload.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  frame += "\n";
  return frame;
}

}  // namespace

std::string bridge_token_from_environment() {
  if (const char* env = std::getenv("PELIO_BRIDGE_TOKEN"); env != nullptr && *env != '\0') return env;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no random source: refuse to run unprotected
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

struct BridgeServer::Impl {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WebAssetSource> assets;
  AccessCheck access;
  BridgeOptions options;
  httplib::Server server;
  std::thread thread;
  int bound_port = 0;
  std::mutex queues_mutex;
  std::vector<std::shared_ptr<EventQueue>> queues;
  std::mutex stop_mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;

  bool host_is_ours(const std::string& host) const {
    const std::string port = std::to_string(bound_port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  }

  bool origin_is_ours(std::string_view origin) const {
    const std::string port = std::to_string(bound_port);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(bound_port); }

  // Host/Origin and token checks shared by every route. Returns false after answering 403.
  bool admit(const httplib::Request& req, httplib::Response& res, bool token_in_query_allowed) {
    if (!host_is_ours(req.get_header_value("Host")) ||
        (req.has_header("Origin") && !origin_is_ours(req.get_header_value("Origin")))) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return false;
    }
    const std::string& token = options.token;
    if (same_secret(req.get_header_value("X-Pelio-Token"), token) ||
        same_secret(cookie_value(req, token_cookie), token)) {
      return true;
    }
    if (token_in_query_allowed && req.has_param("token") && same_secret(req.get_param_value("token"), token)) {
      return true;
    }
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
    return false;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, true)) return;
    if (req.has_param("token")) {
      // Opening /?token=TOKEN: keep the token in a cookie and drop it from the address bar.
      res.set_header("Set-Cookie", std::string(token_cookie) + "=" + options.token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect(req.path, 303);
      return;
    }
    // The asset rules percent-decode the path themselves, after their trailing-slash rule, so
    // they get the target as the client sent it.
    auto asset = assets->resolve(req.target.empty() ? req.path : req.target);
    if (!asset) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-store");
    for (const auto& [name, value] : options.page_headers) res.set_header(name, value);
    if (asset->brotli) {
      const std::string accepted = req.get_header_value("Accept-Encoding");
      if (accepted.find("br") != std::string::npos) {
        res.set_header("Content-Encoding", "br");
        send_as_is(res, std::move(asset->body), asset->content_type);
        return;
      }
      // A client that does not speak brotli (curl, a test, a plain HTTP page) gets the bytes.
      auto plain = brotli_decompress(asset->body);
      if (!plain) {
        res.status = 500;
        return;
      }
      send_as_is(res, std::move(*plain), asset->content_type);
      return;
    }
    // A body the asset layer made for this request (the marked entry document) goes out as it
    // stands: compressed again at brotli's top level it held the page's first byte back ~35 ms,
    // for nothing on a loopback connection.
    send_as_is(res, std::move(asset->body), asset->content_type);
  }

  // Sent through a content provider of fixed length: the HTTP library compresses a plain body
  // of a text type again on its own for a client that accepts brotli or gzip.
  static void send_as_is(httplib::Response& res, std::string body, const std::string& content_type) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(shared->size(), content_type.c_str(),
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(shared->data() + offset, length);
                             });
  }

  // A command answer of this size (a grouping, the core's groups or rules, a delay test of
  // thousands of nodes) was built on a runtime worker, whose arena keeps the freed buffer; its
  // pages are handed back once it is sent, or each worker holds its last large answer.
  static constexpr std::size_t large_answer = 256 * 1024;

  static void send_answer(httplib::Response& res, std::string body) {
    if (body.size() < large_answer) {
      send_as_is(res, std::move(body), "application/json");
      return;
    }
    // The releaser owns the text and frees it when the response is done with it; the provider,
    // which the response never calls after that, only reads it.
    auto owned = std::make_shared<std::string>(std::move(body));
    const std::string* text = owned.get();
    res.set_content_provider(
        text->size(), "application/json",
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(text->data() + offset, length);
        },
        [owned](bool) {
          std::string().swap(*owned);
          platform::release_freed_memory();
        });
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, false)) return;
    res.set_header("Cache-Control", "no-store");
    // Answers go out as they stand, like the entry document: a browser accepts brotli, and the
    // HTTP library would compress every answer at brotli's top level, which for a long one (the
    // core's rule list, a couple of megabytes) took seconds on a loopback connection.
    auto reply = [&res](int status, const nlohmann::ordered_json& body) {
      res.status = status;
      send_as_is(res, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    };
    auto parsed = parse_json_limited(req.body);
    if (!parsed) {
      reply(400, {{"error", "invalid request body: " + parsed.error()}});
      return;
    }
    Json request = std::move(*parsed);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      reply(400, {{"error", "invalid request body: expected {\"cmd\": name, \"args\": {...}}"}});
      return;
    }
    const std::string cmd = request["cmd"].get<std::string>();
    Json args = request.contains("args") && !request["args"].is_null() ? request["args"] : Json::object();
    // admit() has refused every foreign Origin; none at all means a client holding the token
    // outside a browser, which the bridge answers as its own page.
    Caller caller{"main", req.has_header("Origin") ? req.get_header_value("Origin") : own_origin(), true};
    if (auto refusal = access(cmd, caller)) {
      reply(200, {{"error", *refusal}});
      return;
    }
    std::optional<CommandAnswer> answer;
    if (auto key = parse_plugin_command(cmd)) {
      answer = invoke_plugin(*key, args, caller);
    } else {
      answer = dispatcher->invoke_and_wait(cmd, std::move(args), caller);
    }
    if (!answer) {
      reply(200, {{"error", command_not_found_text(cmd)}});
      return;
    }
    if (answer->ok) {
      res.status = 200;
      send_answer(res, "{\"ok\":" + answer->text + "}");
    } else if (answer->error_is_json) {
      res.status = 200;
      send_as_is(res, "{\"error\":" + answer->text + "}", "application/json");
    } else {
      reply(200, {{"error", answer->text}});
    }
  }

  // Nothing when no plugin of that name has the command. A plugin answers exactly once, maybe
  // from another thread; this request's thread waits for it.
  std::optional<CommandAnswer> invoke_plugin(const PluginCommandKey& key, const Json& args, const Caller& caller) {
    Plugin* plugin = options.plugins ? options.plugins->find(key.plugin) : nullptr;
    if (plugin == nullptr) return std::nullopt;
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = answered->get_future();
    if (!plugin->invoke(key.command, args, caller, [answered](CommandAnswer given) { answered->set_value(std::move(given)); })) {
      return std::nullopt;
    }
    return answer.get();
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, false)) return;
    auto queue = std::make_shared<EventQueue>();
    {
      std::lock_guard lock(queues_mutex);
      queues.push_back(queue);
    }
    const int id = app->subscribe([queue](const std::string& event, const std::string& payload) {
      queue->push(sse_frame(event, payload));
    });
    res.set_header("Cache-Control", "no-store");
    queue->push(": connected\n\n");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lock(queue->mutex);
          queue->ready.wait_for(lock, std::chrono::seconds(15), [&] { return queue->closed || !queue->frames.empty(); });
          if (queue->closed) return false;
          if (queue->frames.empty()) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string batch;
          while (!queue->frames.empty()) {
            batch += queue->frames.front();
            queue->frames.pop_front();
          }
          lock.unlock();
          return sink.write(batch.data(), batch.size());
        },
        [this, queue, id](bool) {
          app->unsubscribe(id);
          std::lock_guard lock(queues_mutex);
          std::erase(queues, queue);
        });
  }
};

BridgeServer::BridgeServer(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<AppHandle> app,
                           std::shared_ptr<WebAssetSource> assets, AccessCheck access, BridgeOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->app = std::move(app);
  impl_->assets = assets ? std::move(assets) : table_web_assets(embedded_asset_table());
  impl_->access = access ? std::move(access)
                         : access_list_check(app_access_list(), [impl = impl_.get()](std::string_view origin) {
                             return impl->origin_is_ours(origin);
                           });
  impl_->options = std::move(options);
  if (impl_->options.token.empty()) impl_->options.token = bridge_token_from_environment();

  auto& server = impl_->server;
  // Event streams hold a worker each for as long as a page listens; workers start as
  // connections come and end when idle, so a back end nobody uses keeps no thread for them.
  server.new_task_queue = [] { return make_worker_pool(); };
  server.set_keep_alive_max_count(1000);
  // Answers and event frames go out at once: the library writes headers and body separately,
  // and Nagle would hold the body back for the client's delayed acknowledgement (about 40 ms on
  // every call). The installed library is a compiled one, so this is set here, not by its macro.
  server.set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  server.Post("/__bridge/invoke", [impl](const httplib::Request& req, httplib::Response& res) { impl->invoke(req, res); });
  server.Get("/__bridge/events", [impl](const httplib::Request& req, httplib::Response& res) { impl->events(req, res); });
  server.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_asset(req, res); });
}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool BridgeServer::start() {
  const std::string host(build_settings::bridge_host);
  if (impl_->options.port == 0) {
    impl_->bound_port = impl_->server.bind_to_any_port(host);
  } else {
    impl_->bound_port = impl_->server.bind_to_port(host, impl_->options.port) ? impl_->options.port : -1;
  }
  if (impl_->bound_port <= 0) return false;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    std::lock_guard lock(impl->stop_mutex);
    impl->stopped = true;
    impl->stopped_cv.notify_all();
  });
  log_info(log_target, "Loopback bridge listening", {{"url", url()}});
  return true;
}

void BridgeServer::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

void BridgeServer::stop() {
  {
    std::lock_guard lock(impl_->queues_mutex);
    for (auto& queue : impl_->queues) queue->close();
  }
  impl_->server.stop();
}

std::uint16_t BridgeServer::port() const { return static_cast<std::uint16_t>(impl_->bound_port); }

const std::string& BridgeServer::token() const { return impl_->options.token; }

bool BridgeServer::is_own_origin(std::string_view origin) const { return impl_->origin_is_ours(origin); }

std::string BridgeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/"; }

}  // namespace pelio
