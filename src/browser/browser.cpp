/*
 * Guards the in-app browser's status, window label, configuration, sessions and services with
 * separate locks, and renders the related records as JSON or log text. Readers get copies taken
 * under a shared lock, so a value may be outdated once it is returned; a step that depends on the
 * present status has to test and change it under one lock, as begin_opening does. The proxy probe
 * keeps no state: it resolves the host on a helper thread, then tries a TCP connection on a
 * private io_context, with one deadline over both. Clearing site data is bookkeeping here, log
 * lines and a flag on the current session.
 */
#include "browser/browser.h"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <uuid/uuid.h>

#include "pelio/build_settings.h"
#include "utils/debug_text.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/time_text.h"
#include "utils/unicode_case.h"

namespace pelio {

namespace asio = boost::asio;

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. Error leaves the switch because it alone carries data and becomes an object, while the
// other kinds become plain strings.
BrowserJson browser_status_json(const BrowserStatus& status) {
  switch (status.kind) {
    case BrowserStatus::Kind::Idle: return "idle";
    case BrowserStatus::Kind::Opening: return "opening";
    case BrowserStatus::Kind::Open: return "open";
    case BrowserStatus::Kind::Closing: return "closing";
    case BrowserStatus::Kind::Error: break;
  }
  BrowserJson out = BrowserJson::object();
  out["error"] = status.error;
  return out;
}

std::string browser_status_text(const BrowserStatus& status) {
  switch (status.kind) {
    case BrowserStatus::Kind::Idle: return "Idle";
    case BrowserStatus::Kind::Opening: return "Opening";
    case BrowserStatus::Kind::Open: return "Open";
    case BrowserStatus::Kind::Closing: return "Closing";
    case BrowserStatus::Kind::Error: break;
  }
  return "Error(" + debug_quoted(status.error) + ")";
}

// The title is the one field set here because it is put together at run time; the other defaults
// come from the member initialisers. A plain BrowserConfig therefore has an empty title.
BrowserConfig default_browser_config() {
  BrowserConfig config;
  // The product text is assembled here from its concealed pieces.
  config.window_title = build_settings::product_short.assemble() + " Browser";
  return config;
}

BrowserJson browser_config_json(const BrowserConfig& config) {
  BrowserJson out = BrowserJson::object();
  out["proxy_host"] = config.proxy_host;
  out["proxy_port"] = config.proxy_port;
  out["window_width"] = config.window_width;
  out["window_height"] = config.window_height;
  out["window_title"] = config.window_title;
  out["devtools_enabled"] = config.devtools_enabled;
  // An unset user agent is written as null rather than left out, so the object has the same seven
  // keys each time.
  out["user_agent"] = config.user_agent ? BrowserJson(*config.user_agent) : BrowserJson(nullptr);
  return out;
}

TextResult<BrowserConfig> read_browser_config(const BrowserJson& value) {
  BrowserConfig config;
  // Each entry refers to a member of the local config, which the read below fills in. The flag is
  // true for the six required keys and false for user_agent, which stays unset when its key is
  // absent.
  const JsonField fields[] = {
      {"proxy_host", {}, true, json_into(config.proxy_host)},
      {"proxy_port", {}, true, json_into(config.proxy_port)},
      {"window_width", {}, true, json_into(config.window_width)},
      {"window_height", {}, true, json_into(config.window_height)},
      {"window_title", {}, true, json_into(config.window_title)},
      {"devtools_enabled", {}, true, json_into(config.devtools_enabled)},
      {"user_agent", {}, false, json_into(config.user_agent)},
  };
  if (auto read = read_json_record(JsonNode(value), "struct BrowserConfig", fields, {.allow_array = true}); !read) {
    return std::unexpected(read.error());
  }
  return config;
}

std::string browser_time_text(std::chrono::system_clock::time_point time) {
  return rfc3339_utc(time, rfc3339_auto_digits, true);
}

BrowserJson browser_session_json(const BrowserSession& session) {
  BrowserJson out = BrowserJson::object();
  out["id"] = session.id;
  out["created_at"] = browser_time_text(session.created_at);
  out["last_activity"] = browser_time_text(session.last_activity);
  out["domains"] = session.domains;
  out["cleared"] = session.cleared;
  return out;
}

std::string_view session_data_type_name(SessionDataType type) {
  switch (type) {
    case SessionDataType::Cookies: return "Cookies";
    case SessionDataType::LocalStorage: return "LocalStorage";
    case SessionDataType::SessionStorage: return "SessionStorage";
    case SessionDataType::Cache: return "Cache";
    case SessionDataType::IndexedDB: return "IndexedDB";
    case SessionDataType::History: return "History";
    case SessionDataType::All: return "All";
  }
  // Reached only when the value is outside the enumerators, as after a cast from a stray integer.
  return "All";
}

std::optional<SessionDataType> parse_session_data_type(std::string_view text) {
  // The whole text must match after lower-casing, with no trimming: "Local_Storage" gives
  // LocalStorage, while "local-storage" or " cookies" gives none.
  const std::string lower = to_lower_unicode(text);
  struct Name {
    std::string_view text;
    SessionDataType type;
  };
  // The size must equal the number of entries. A larger size would leave entries with empty text
  // and the enum's zero value, so empty input would be taken for Cookies.
  static constexpr std::array<Name, 10> names{{
      {"cookies", SessionDataType::Cookies},
      {"localstorage", SessionDataType::LocalStorage},
      {"local_storage", SessionDataType::LocalStorage},
      {"sessionstorage", SessionDataType::SessionStorage},
      {"session_storage", SessionDataType::SessionStorage},
      {"cache", SessionDataType::Cache},
      {"indexeddb", SessionDataType::IndexedDB},
      {"indexed_db", SessionDataType::IndexedDB},
      {"history", SessionDataType::History},
      {"all", SessionDataType::All},
  }};
  for (const auto& name : names) {
    if (name.text == lower) return name.type;
  }
  return std::nullopt;
}

std::string session_data_types_text(std::span<const SessionDataType> types) {
  std::string text = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += ", ";
    text += session_data_type_name(types[i]);
  }
  return text + "]";
}

BrowserJson proxy_check_json(const ProxyCheckResult& result) {
  BrowserJson out = BrowserJson::object();
  out["available"] = result.available;
  // A failed check has no latency and a successful one no error; both keys are still written, as
  // null, so readers can rely on them being present.
  out["latency_ms"] = result.latency_ms ? BrowserJson(*result.latency_ms) : BrowserJson(nullptr);
  out["error"] = result.error ? BrowserJson(*result.error) : BrowserJson(nullptr);
  return out;
}

BrowserErrorResponse browser_not_open_error() {
  return {"E7005", "浏览器未打开", browser_time_text(std::chrono::system_clock::now()), true, "请先打开浏览器"};
}

BrowserErrorResponse proxy_unavailable_error(std::optional<std::string> details) {
  // The details replace only the message; the code and the suggested action stay the same with or
  // without them.
  return {"E7002", details ? std::move(*details) : std::string("代理隧道不可用"),
          browser_time_text(std::chrono::system_clock::now()), true, "请确保 VPN 已连接"};
}

BrowserJson browser_error_json(const BrowserErrorResponse& error) {
  BrowserJson out = BrowserJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["timestamp"] = error.timestamp;
  out["recoverable"] = error.recoverable;
  out["suggested_action"] = error.suggested_action ? BrowserJson(*error.suggested_action) : BrowserJson(nullptr);
  return out;
}

// ---- The probe ----

ProbeResolver system_probe_resolver() {
  // Each call builds its own io_context, so the returned function shares nothing between calls and
  // can run on the probe's helper thread. Only the address texts are kept, in the resolver's
  // order; probe_proxy adds the port again.
  return [](const std::string& host, std::uint16_t port) -> TextResult<std::vector<std::string>> {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = resolver.resolve(host, std::to_string(port), error);
    if (error) return std::unexpected(error.message());
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
  };
}

namespace {

ProxyCheckResult probe_failed(std::string error) { return {false, std::nullopt, std::move(error)}; }

// "::1" and "[::1]" both name the IPv6 loopback, as "host:port" text reads either way.
std::string bare_host(const std::string& host) {
  // The size test comes first because front() and back() must not be called on an empty string.
  // "[::1]" becomes "::1", and a lone "[" is left as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

ProxyCheckResult probe_proxy(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                             const ProbeResolver& resolver) {
  const auto start = std::chrono::steady_clock::now();
  // One absolute deadline covers lookup and connection together. With a time-out of 5000 ms, a
  // lookup that takes 1200 ms leaves 3800 ms for connecting.
  const auto deadline = start + timeout;

  // A lookup that hangs must not hold the probe past its time-out: it runs on a thread of its
  // own, which is left to finish by itself when the deadline comes first.
  auto lookup = std::make_shared<std::promise<TextResult<std::vector<std::string>>>>();
  auto looked_up = lookup->get_future();
  // The thread may outlive this call, so it owns all it touches: a share of the promise and copies
  // of the resolver, host and port. Capturing any of these by reference would leave it dangling
  // after a time-out.
  std::thread([lookup, resolver, name = bare_host(host), port] {
    try {
      lookup->set_value(resolver(name, port));
    } catch (const std::exception& e) {
      // An exception that left the thread's function would end the whole program, so it is passed
      // on as a failed lookup.
      lookup->set_value(std::unexpected(std::string(e.what())));
    }
  }).detach();
  if (looked_up.wait_until(deadline) != std::future_status::ready) return probe_failed("Connection timeout");
  auto addresses = looked_up.get();
  if (!addresses) return probe_failed("Connection failed: " + addresses.error());

  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& text : *addresses) {
    boost::system::error_code error;
    // Text that is not a literal IP address is skipped, so one bad entry does not spoil the
    // others; the probe fails only when no endpoint remains.
    const auto address = asio::ip::make_address(text, error);
    if (!error) endpoints.emplace_back(address, port);
  }
  if (endpoints.empty()) return probe_failed("Connection failed: no address for " + host);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io, deadline);
  bool timed_out = false;
  bool finished = false;
  boost::system::error_code outcome;
  // The endpoints are tried in turn until one connects, and the error kept is that of the whole
  // attempt. Cancelling the timer lets io.run() return at once instead of waiting for the
  // deadline.
  asio::async_connect(socket, endpoints, [&](const boost::system::error_code& error, const asio::ip::tcp::endpoint&) {
    finished = true;
    outcome = error;
    timer.cancel();
  });
  timer.async_wait([&](const boost::system::error_code& error) {
    // A cancelled wait arrives with an error set. The finished flag covers a timer that had
    // already expired, with its handler queued, when the connection completed; cancel() cannot
    // call that handler back.
    if (error || finished) return;
    timed_out = true;
    boost::system::error_code ignored;
    // Closing the socket aborts the pending connect, whose handler then runs with an error and
    // lets io.run() finish.
    socket.close(ignored);
  });
  // Both handlers run on this thread, one after the other, so the flags they share need no lock.
  // The locals they capture by reference stay alive because run() returns only when no work is
  // left.
  io.run();
  // Tested before the outcome, because closing the socket on time-out sets an error there too, and
  // that would be reported as a failed connection.
  if (timed_out) return probe_failed("Connection timeout");
  if (outcome) return probe_failed("Connection failed: " + outcome.message());
  // The latency counts from before the lookup, so it includes name resolution. Fractions are cut
  // off: 12.9 ms is reported as 12.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  boost::system::error_code ignored;
  socket.close(ignored);
  return {true, static_cast<std::uint64_t>(elapsed.count()), std::nullopt};
}

// ---- Sessions ----

std::string new_session_id() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form is 36 characters, 32 hex digits and 4 hyphens, plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::optional<BrowserSession> BrowserSessionStore::current() const {
  std::shared_lock lock(current_lock_);
  return current_;
}

std::vector<BrowserSession> BrowserSessionStore::history() const {
  std::shared_lock lock(history_lock_);
  return history_;
}

BrowserSession BrowserSessionStore::start() {
  {
    // The history lock is taken inside the current one, the order the class prescribes; taking
    // them the other way round elsewhere could deadlock.
    std::unique_lock lock(current_lock_);
    if (current_) {
      std::unique_lock history(history_lock_);
      history_.push_back(std::move(*current_));
    }
    // Moving the session out leaves the optional engaged with an emptied value, so it has to be
    // reset explicitly.
    current_.reset();
  }
  BrowserSession session;
  session.id = new_session_id();
  session.created_at = std::chrono::system_clock::now();
  // Copied from created_at rather than read from the clock again, so a new session shows equal
  // times until record_domain moves the second.
  session.last_activity = session.created_at;
  {
    std::unique_lock lock(current_lock_);
    current_ = session;
  }
  log_info(browser_window_log_target, "Browser session started: " + session.id);
  return session;
}

std::optional<BrowserSession> BrowserSessionStore::end() {
  std::optional<BrowserSession> ended;
  {
    std::unique_lock lock(current_lock_);
    ended = std::move(current_);
    // A moved-from optional still counts as holding a value; without the reset a second end()
    // would return a hollow session instead of none.
    current_.reset();
  }
  if (!ended) return std::nullopt;
  log_info(browser_window_log_target, "Browser session ended: " + ended->id);
  {
    std::unique_lock lock(history_lock_);
    // A copy goes into the history because the caller receives the same session. The current lock
    // has been released by now, so this function never holds both.
    history_.push_back(*ended);
  }
  return ended;
}

void BrowserSessionStore::record_domain(const std::string& host) {
  std::unique_lock lock(current_lock_);
  if (!current_) return;
  // Hosts are compared exactly and keep the order of their first visit: a, b, a is stored as a, b.
  // The search is linear over the session's hosts.
  if (std::find(current_->domains.begin(), current_->domains.end(), host) == current_->domains.end()) {
    current_->domains.push_back(host);
  }
  // Moved on repeated visits too, not only when a host is added.
  current_->last_activity = std::chrono::system_clock::now();
}

void BrowserSessionStore::mark_cleared() {
  std::unique_lock lock(current_lock_);
  // Sessions already moved to the history keep the flag they had.
  if (current_) current_->cleared = true;
}

void BrowserSessionStore::clear_history() {
  std::unique_lock lock(history_lock_);
  history_.clear();
}

void clear_session_data(BrowserSessionStore& sessions, std::span<const SessionDataType> types) {
  log_info(browser_session_log_target, "Clearing browser session data: " + session_data_types_text(types));
  // The mark does not depend on the kinds, so an empty list sets it as well.
  sessions.mark_cleared();
  for (const auto type : types) {
    switch (type) {
      case SessionDataType::Cookies: log_debug(browser_session_log_target, "Clearing cookies"); break;
      case SessionDataType::LocalStorage: log_debug(browser_session_log_target, "Clearing local storage"); break;
      case SessionDataType::SessionStorage: log_debug(browser_session_log_target, "Clearing session storage"); break;
      case SessionDataType::Cache: log_debug(browser_session_log_target, "Clearing cache"); break;
      case SessionDataType::IndexedDB: log_debug(browser_session_log_target, "Clearing IndexedDB"); break;
      case SessionDataType::History: log_debug(browser_session_log_target, "Clearing history"); break;
      case SessionDataType::All: log_debug(browser_session_log_target, "Clearing all session data"); break;
    }
  }
}

// ---- The state ----

BrowserState::BrowserState() : config_(default_browser_config()) {}

BrowserStatus BrowserState::status() const {
  std::shared_lock lock(status_lock_);
  return status_;
}

void BrowserState::set_status(BrowserStatus status) {
  std::unique_lock lock(status_lock_);
  status_ = std::move(status);
}

std::optional<BrowserStatus> BrowserState::begin_opening() {
  std::unique_lock lock(status_lock_);
  if (status_.kind == BrowserStatus::Kind::Opening) return std::nullopt;
  // The test and the change share one exclusive lock, so of two racing callers just one gets a
  // value back. That caller must then leave Opening, through set_status or end_opening_unchanged,
  // or later openings are refused.
  BrowserStatus previous = std::move(status_);
  status_ = BrowserStatus::opening();
  return previous;
}

void BrowserState::end_opening_unchanged(const BrowserStatus& previous) {
  std::unique_lock lock(status_lock_);
  // The status is tested again because another thread may have changed it meanwhile. If
  // close_browser has set Idle, putting back an earlier Open would claim a window that is gone.
  if (status_.kind == BrowserStatus::Kind::Opening) status_ = previous;
}

std::optional<std::string> BrowserState::window_label() const {
  std::shared_lock lock(label_lock_);
  return label_;
}

void BrowserState::set_window_label(std::optional<std::string> label) {
  std::unique_lock lock(label_lock_);
  label_ = std::move(label);
}

BrowserConfig BrowserState::config() const {
  std::shared_lock lock(config_lock_);
  return config_;
}

void BrowserState::set_config(BrowserConfig config) {
  std::unique_lock lock(config_lock_);
  config_ = std::move(config);
  // A whole configuration counts as giving the port, even when its value equals the default.
  port_given_ = true;
}

void BrowserState::set_proxy_port(std::uint16_t port) {
  std::unique_lock lock(config_lock_);
  // Changed in place under the lock, so a concurrent set_config cannot be overwritten with older
  // values, as it could by reading, editing and storing a copy.
  config_.proxy_port = port;
  port_given_ = true;
}

bool BrowserState::proxy_port_given() const {
  std::shared_lock lock(config_lock_);
  return port_given_;
}

std::shared_ptr<WindowHost> BrowserState::window_host() const {
  std::shared_lock lock(services_lock_);
  // The caller gets a share of the host, which stays alive for the call in progress even if
  // another is installed meanwhile.
  return host_;
}

void BrowserState::set_window_host(std::shared_ptr<WindowHost> host) {
  std::unique_lock lock(services_lock_);
  host_ = std::move(host);
}

UrlOpener BrowserState::url_opener() const {
  std::shared_lock lock(services_lock_);
  // Returned by value so that the caller runs the opener after the lock is released; a slow opener
  // then does not block set_url_opener.
  return opener_;
}

void BrowserState::set_url_opener(UrlOpener opener) {
  std::unique_lock lock(services_lock_);
  opener_ = std::move(opener);
}

}  // namespace pelio
