#include "panel_double.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "panel_state.h"
#include "utils/base64.h"

namespace pelio::panel_double {

namespace {

using ojson = nlohmann::ordered_json;

// Loopback sockets the subscription's nodes point at: each accepts a connection and closes it,
// which is all a delay test of a node needs.
class NodeListeners {
 public:
  // Opens `count` sockets and starts the accepting thread; a count of zero or less leaves only the
  // wake pipe to poll. On failure it sets `error` and returns false, and whatever was already
  // opened is closed by the destructor.
  bool open(int count, std::string& error) {
    if (::pipe(wake_) != 0) {
      error = "pipe failed";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The zeroed address leaves the port at 0, so the kernel picks a free one at bind;
      // getsockname then reads back which port it was.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // This descriptor is not in fds_ yet, so the destructor would not close it.
        if (fd >= 0) ::close(fd);
        error = "cannot open a node listener";
        return false;
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(address.sin_port));
    }
    // Started last, because run() copies fds_ into its poll list once and would not see a socket
    // added later.
    thread_ = std::thread([this] { run(); });
    return true;
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // Ends the accepting thread by making the pipe's read end readable. Once the thread is joined it
  // is no longer joinable, so a second call, such as the destructor's after an explicit stop, does
  // nothing.
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  // The thread has to be gone before the sockets close; otherwise it would go on polling
  // descriptor numbers that the process may already have reused.
  ~NodeListeners() {
    stop();
    for (int fd : fds_) ::close(fd);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void run() {
    std::vector<pollfd> polled;
    // Slot 0 is the wake pipe, and the node sockets follow from slot 1, which is why the loop
    // below starts at 1.
    polled.push_back({wake_[0], POLLIN, 0});
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    while (true) {
      // An infinite wait can be broken by a signal, in which case poll returns -1 and is simply
      // tried again.
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents != 0) return;
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        // One accept per pass is enough: poll reports a socket as readable for as long as
        // connections are queued, so the next pass takes the next one.
        const int client = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      }
    }
  }
  std::vector<int> fds_;
  std::vector<std::uint16_t> ports_;
  // Read end, then write end. -1 marks an end that was never opened, which the destructor skips.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The addresses carry port numbers, so this can be built only after the servers are bound.
// ordered_json writes the keys in the order they are assigned here.
ojson default_oss_config(const std::vector<std::string>& bases, const std::string& api_path, std::uint16_t oss_port) {
  ojson config;
  config["domain"] = bases;
  config["version"] = {{"windows", "1.2.0"}, {"macos", "1.2.0"}, {"android", "1.2.0"}, {"ios", "1.2.0"}};
  config["download"] = "http://127.0.0.1:" + std::to_string(oss_port) + "/download";
  config["notes"] = "演示环境：所有地址都在本机。";
  config["crisp_id"] = "00000000-test-crisp-id";
  config["api_path"] = api_path;
  config["app_name_note"] = nullptr;
  config["invite_code"] = nullptr;
  config["cust_domain"] = {{"status", false}, {"ip_domain", ""}, {"domain", ""}, {"open_not_safe", false}};
  config["ui_control"] = {{"showSupport", true}, {"showGiftCard", true}};
  return config;
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

struct PanelDouble::Impl {
  Options options;
  NodeListeners node_listeners;
  // Held by pointer because it can be built only after the node listeners have their ports.
  std::unique_ptr<PanelState> state;

  // One HTTP server with its thread. For the storage listener `oss` is true and api_index stays
  // -1; an API base has its position counted from 0, which selects its entry in
  // guest_config_delay_ms.
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::uint16_t port = 0;
    bool oss = false;
    int api_index = -1;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Listener>> listeners;  // [0] storage, then the API bases

  // Taken by the server threads and by the embedding test's calls. No path holds it while calling
  // into PanelState, so the two locks never nest.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<ScriptedAnswer> script;
  std::vector<JournalEntry> journal;
  std::string oss_config_json;

  // Waits `ms` or until the stand-in stops, whichever comes first.
  void pause(int ms) {
    if (ms <= 0) return;
    std::unique_lock lock(mutex);
    // wait_for releases the mutex while it sleeps, so other requests go on during a delay. Once
    // `stopping` is set the predicate holds at the start and later pauses return at once.
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  // Finds the first scripted answer, in the order they were added, whose path matches and whose
  // method and port match or are absent. An older entry therefore hides a newer one for the same
  // route until its uses run out.
  std::optional<ScriptedAnswer> take_scripted(const std::string& method, const std::string& path, std::uint16_t port) {
    std::lock_guard lock(mutex);
    for (auto it = script.begin(); it != script.end(); ++it) {
      if (it->method && *it->method != method) continue;
      if (it->port && *it->port != port) continue;
      if (it->path != path) continue;
      // Copied first, since the erase below destroys the entry. With times = 2 the first use
      // leaves 1 and the second reaches 0 and removes it; an entry added with times = 0 still
      // answers once before it goes.
      ScriptedAnswer answer = *it;
      if (it->times && --*it->times <= 0) script.erase(it);
      return answer;
    }
    return std::nullopt;
  }

  void serve(const Listener& listener, const httplib::Request& req, httplib::Response& res);
  Answer control(const Request& request, const std::string& control_path, const httplib::Request& req);
};

namespace {

// Builds one scripted answer from its JSON form. A missing "path", an item that is no object or a
// value of the wrong type makes the JSON library throw, and the catch turns that into the error
// text the script route returns.
std::expected<ScriptedAnswer, std::string> scripted_from_json(const nlohmann::json& item) {
  ScriptedAnswer answer;
  try {
    if (item.contains("method")) answer.method = item.at("method").get<std::string>();
    answer.path = item.at("path").get<std::string>();
    if (item.contains("port")) answer.port = item.at("port").get<std::uint16_t>();
    answer.status = item.value("status", 200);
    answer.body = item.value("body", std::string{});
    // Comes after "body", so the decoded bytes win when both keys are given.
    if (item.contains("body_base64")) {
      auto bytes = base64_decode(item.at("body_base64").get<std::string>());
      if (!bytes) return std::unexpected("body_base64: " + bytes.error());
      answer.body = *bytes;
    }
    answer.content_type = item.value("content_type", std::string("application/json"));
    answer.delay_ms = item.value("delay_ms", 0);
    if (item.contains("times")) answer.times = item.at("times").get<int>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return answer;
}

nlohmann::json journal_json(const std::vector<JournalEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    list.push_back({{"port", entry.port},
                    {"method", entry.method},
                    {"target", entry.target},
                    {"headers", entry.headers},
                    {"body", entry.body}});
  }
  return list;
}

}  // namespace

// Answers the test routes; `control_path` is what follows "/__panel/". A known route with another
// method falls through to the 404 at the end, the same as an unknown one.
Answer PanelDouble::Impl::control(const Request& request, const std::string& control_path, const httplib::Request& req) {
  if (control_path == "email_code" && request.method == "GET") {
    const std::string email = req.get_param_value("email");
    const auto code = state->last_email_code(email);
    if (!code) return {404, ojson{{"message", "no code sent to this address"}}.dump()};
    return {200, ojson{{"email", email}, {"code", *code}}.dump()};
  }
  if (control_path == "traffic" && request.method == "POST") {
    // With exceptions switched off, malformed JSON gives a discarded value. That is no object, so
    // it ends in the 400 below along with missing and mistyped fields.
    const auto root = nlohmann::json::parse(request.body, nullptr, false);
    if (!root.is_object() || !root.contains("email") || !root["email"].is_string() || !root.contains("u") ||
        !root["u"].is_number_integer() || !root.contains("d") || !root["d"].is_number_integer()) {
      return {400, ojson{{"message", "expected {\"email\": text, \"u\": bytes, \"d\": bytes}"}}.dump()};
    }
    if (!state->set_used_traffic(root["email"].get<std::string>(), root["u"].get<std::int64_t>(), root["d"].get<std::int64_t>())) {
      return {404, ojson{{"message", "no such account"}}.dump()};
    }
    return {200, "{}"};
  }
  if (control_path == "end_sessions" && request.method == "POST") {
    const auto root = nlohmann::json::parse(request.body, nullptr, false);
    if (!root.is_object() || !root.contains("email") || !root["email"].is_string()) {
      return {400, ojson{{"message", "expected {\"email\": text}"}}.dump()};
    }
    if (!state->end_sessions(root["email"].get<std::string>())) return {404, ojson{{"message", "no such account"}}.dump()};
    return {200, "{}"};
  }
  if (control_path == "journal" && request.method == "GET") {
    std::lock_guard lock(mutex);
    // Journal bodies hold whatever bytes were sent. The default dump throws on invalid UTF-8, so
    // such bytes are replaced instead.
    return {200, journal_json(journal).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
  if (control_path == "script" && request.method == "DELETE") {
    std::lock_guard lock(mutex);
    script.clear();
    return {200, "{}"};
  }
  if (control_path == "script" && request.method == "POST") {
    const auto root = nlohmann::json::parse(request.body, nullptr, false);
    if (!root.is_object() || !root.contains("answers") || !root.at("answers").is_array()) {
      return {400, ojson{{"message", "expected {\"answers\": [...]}"}}.dump()};
    }
    // Collected apart from `script`, so one bad item refuses the whole request and none of its
    // answers takes effect.
    std::vector<ScriptedAnswer> added;
    for (const auto& item : root.at("answers")) {
      auto answer = scripted_from_json(item);
      if (!answer) return {400, ojson{{"message", answer.error()}}.dump()};
      added.push_back(std::move(*answer));
    }
    std::lock_guard lock(mutex);
    script.insert(script.end(), added.begin(), added.end());
    return {200, ojson{{"scripted", added.size()}}.dump()};
  }
  return {404, ojson{{"message", "unknown test route"}}.dump()};
}

// Turns an httplib request into a panel Request, picks who answers, and copies the Answer back. It
// runs on the server's threads, several at once, so shared fields are read or changed under the
// mutex.
void PanelDouble::Impl::serve(const Listener& listener, const httplib::Request& req, httplib::Response& res) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  // The query is cut from the raw target so that PanelState can parse it itself. "/a?x=1" gives
  // "x=1", and a target without "?" gives an empty query.
  const auto query_at = req.target.find('?');
  request.query = query_at == std::string::npos ? std::string{} : req.target.substr(query_at + 1);
  for (const auto& [name, value] : req.headers) {
    const std::string key = lower(name);
    // httplib adds these for its own bookkeeping; they were not sent.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
    // Names are stored in lower case for plain lookups such as "content-type"; when a header is
    // repeated, the later value replaces the earlier.
    request.headers[key] = value;
  }
  request.body = req.body;
  request.base_url = "http://127.0.0.1:" + std::to_string(listener.port);

  Answer answer;
  const std::string control_prefix = "/__panel/";
  if (req.path.rfind(control_prefix, 0) == 0) {
    // The test routes return before the journal and the script are touched, so reading the journal
    // adds no entry and a scripted answer cannot shadow them.
    answer = control(request, req.path.substr(control_prefix.size()), req);
  } else {
    {
      std::lock_guard lock(mutex);
      // Recorded before any delay, so a test can see a request that is still waiting for its
      // answer.
      journal.push_back({listener.port, req.method, req.target, request.headers, req.body});
    }
    if (auto scripted = take_scripted(req.method, req.path, listener.port)) {
      pause(scripted->delay_ms);
      answer = {scripted->status, scripted->body, scripted->content_type};
    } else if (listener.oss) {
      const std::string prefix = "/oss/";
      // The link number in the path is not checked, so each storage link serves the same
      // configuration.
      if (req.path.rfind(prefix, 0) == 0 && req.path.ends_with("/config.txt") && req.method == "GET") {
        std::lock_guard lock(mutex);
        answer = {200, base64_encode(oss_config_json) + "\n", "text/plain; charset=utf-8"};
      } else {
        answer = {404, "<html><body><h1>404 Not Found</h1></body></html>", "text/html"};
      }
    } else if (req.path.rfind("/pay/", 0) == 0) {
      // 5 is the length of "/pay/"; the rest is the trade number.
      answer = state->payment_page(request, req.path.substr(5));
    } else {
      if (req.path == "/" + options.api_path + "/guest/comm/config") {
        const auto index = static_cast<std::size_t>(listener.api_index);
        // The wait comes before PanelState is entered, so its lock is free and the other bases
        // answer meanwhile. A base without an entry fails the size check and does not wait.
        if (index < options.guest_config_delay_ms.size()) pause(options.guest_config_delay_ms[index]);
      }
      answer = state->handle(request);
    }
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  // A 204 response carries no body, so neither content nor content type is set for it.
  if (answer.status != 204) res.set_content(answer.body, answer.content_type);
}

// Returns an instance that is already serving, or the reason it could not start. The error returns
// come before any HTTP server thread exists; the node thread is joined by the destructor of
// NodeListeners.
std::expected<std::unique_ptr<PanelDouble>, std::string> PanelDouble::start(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  std::string error;
  if (!impl->node_listeners.open(options.node_listeners, error)) return std::unexpected(error);
  impl->state = std::make_unique<PanelState>(options, impl->node_listeners.ports());

  // Storage plus at least one API base: api_bases = 3 gives four listeners, and 0 still gives two.
  const int count = 1 + std::max(1, options.api_bases);
  for (int i = 0; i < count; ++i) {
    auto listener = std::make_unique<Impl::Listener>();
    listener->server = std::make_unique<httplib::Server>();
    listener->oss = i == 0;
    listener->api_index = i - 1;
    auto& server = *listener->server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100);
    Impl* raw = impl.get();
    // The handler keeps this raw pointer. Each Listener is allocated on its own, so it stays in
    // place when the vector of pointers grows.
    Impl::Listener* self = listener.get();
    auto handler = [raw, self](const httplib::Request& req, httplib::Response& res) { raw->serve(*self, req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // Binding is split from listening so that the port is known before the thread starts.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
    listener->port = static_cast<std::uint16_t>(port);
    impl->listeners.push_back(std::move(listener));
  }
  for (auto& listener : impl->listeners) {
    listener->thread = std::thread([server = listener->server.get()] { server->listen_after_bind(); });
  }
  std::vector<std::string> bases;
  for (std::size_t i = 1; i < impl->listeners.size(); ++i) bases.push_back("http://127.0.0.1:" + std::to_string(impl->listeners[i]->port));
  impl->oss_config_json = default_oss_config(bases, options.api_path, impl->listeners[0]->port).dump();
  // Waits until each accept loop is running, so the caller gets an instance whose servers are all
  // up.
  for (auto& listener : impl->listeners) {
    while (!listener->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<PanelDouble>(new PanelDouble(std::move(impl)));
}

PanelDouble::PanelDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PanelDouble::~PanelDouble() { stop(); }

// Can be called more than once; the destructor calls it too. State, journal and ports stay
// readable afterwards because impl_ lives on.
void PanelDouble::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // Has to come before the joins: a handler sleeping in a scripted delay would otherwise hold its
  // server thread until the delay ran out.
  impl_->wake.notify_all();
  // All servers are told to stop before the first join, so they wind down side by side.
  for (auto& listener : impl_->listeners) listener->server->stop();
  for (auto& listener : impl_->listeners) {
    if (listener->thread.joinable()) listener->thread.join();
  }
  impl_->node_listeners.stop();
}

// Each link has its own path on the one storage port. At least one is returned, even for oss_links
// = 0.
std::vector<std::string> PanelDouble::oss_links() const {
  std::vector<std::string> links;
  const std::string base = "http://127.0.0.1:" + std::to_string(oss_port());
  for (int i = 0; i < std::max(1, impl_->options.oss_links); ++i) links.push_back(base + "/oss/" + std::to_string(i) + "/config.txt");
  return links;
}

std::string PanelDouble::oss_links_env() const {
  std::string joined;
  for (const auto& link : oss_links()) joined += (joined.empty() ? "" : ",") + link;
  return joined;
}

std::vector<std::string> PanelDouble::api_bases() const {
  std::vector<std::string> bases;
  for (std::size_t i = 1; i < impl_->listeners.size(); ++i) bases.push_back("http://127.0.0.1:" + std::to_string(impl_->listeners[i]->port));
  return bases;
}

std::uint16_t PanelDouble::oss_port() const { return impl_->listeners[0]->port; }
// Bases count from 0, one behind their place in `listeners`, where storage comes first. An index
// past the last base throws std::out_of_range.
std::uint16_t PanelDouble::api_port(int index) const { return impl_->listeners.at(static_cast<std::size_t>(index) + 1)->port; }
const std::string& PanelDouble::api_path() const { return impl_->options.api_path; }

void PanelDouble::set_oss_config_json(const std::string& json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->oss_config_json = json_text;
}

std::string PanelDouble::oss_config_json() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->oss_config_json;
}

void PanelDouble::script(ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(answer));
}

void PanelDouble::clear_script() {
  std::lock_guard lock(impl_->mutex);
  impl_->script.clear();
}

// Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
std::vector<JournalEntry> PanelDouble::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::vector<JournalEntry> PanelDouble::journal_for(const std::string& path) const {
  std::vector<JournalEntry> out;
  for (auto& entry : journal()) {
    // A target without "?" makes find return npos, and substr then keeps all of it. Entries can be
    // moved out because journal() gave a private copy.
    if (entry.target.substr(0, entry.target.find('?')) == path) out.push_back(std::move(entry));
  }
  return out;
}

void PanelDouble::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

std::optional<std::string> PanelDouble::last_email_code(const std::string& email) const {
  return impl_->state->last_email_code(email);
}
DemoAccount PanelDouble::demo_account() const { return impl_->state->demo_account(); }
std::vector<DemoAccount> PanelDouble::accounts() const { return impl_->state->accounts(); }
void PanelDouble::end_sessions(const std::string& email) { impl_->state->end_sessions(email); }
std::optional<int> PanelDouble::order_status(const std::string& trade_no) const { return impl_->state->order_status(trade_no); }

}  // namespace pelio::panel_double
