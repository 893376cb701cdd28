#pragma once
// The in-app browser's state and records: its configuration, the status of its window, the
// window's label and the session store, each behind a lock of its own, plus the proxy probe and
// the bookkeeping of site-data clearing that several browser operations share. Nothing of it
// is stored on disk; every run starts idle with the defaults.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/app_error.h"

namespace pelio {

class WindowHost;

using BrowserJson = nlohmann::ordered_json;

inline constexpr std::string_view browser_commands_log_target = "pelio_lib::commands::browser";
inline constexpr std::string_view browser_window_log_target = "pelio_lib::browser::window";
inline constexpr std::string_view browser_session_log_target = "pelio_lib::browser::session";

struct BrowserStatus {
  enum class Kind { Idle, Opening, Open, Closing, Error };
  Kind kind = Kind::Idle;
  std::string error;  // the reason, for Error only

  static BrowserStatus idle() { return {}; }
  static BrowserStatus opening() { return {Kind::Opening, {}}; }
  static BrowserStatus open() { return {Kind::Open, {}}; }
  static BrowserStatus closing() { return {Kind::Closing, {}}; }
  static BrowserStatus failed(std::string reason) { return {Kind::Error, std::move(reason)}; }
  bool operator==(const BrowserStatus&) const = default;
};

// "idle", "opening", "open", "closing" or {"error": reason}.
BrowserJson browser_status_json(const BrowserStatus& status);
// Idle, Opening, Open, Closing or Error("reason") (the reason quoted and escaped), for log lines.
std::string browser_status_text(const BrowserStatus& status);

struct BrowserConfig {
  std::string proxy_host = "127.0.0.1";
  std::uint16_t proxy_port = 7890;
  double window_width = 420.0;
  double window_height = 650.0;
  std::string window_title;  // the product name followed by " Browser"
  bool devtools_enabled = false;
  std::optional<std::string> user_agent;
  bool operator==(const BrowserConfig&) const = default;
};

BrowserConfig default_browser_config();
BrowserJson browser_config_json(const BrowserConfig& config);
// Reads the object (seven keys, `user_agent` optional) or the seven-value array form; refusals
// are worded as the argument error names them ("missing field `window_title`",
// "invalid value: integer `70000`, expected u16", "invalid length 3, expected struct
// BrowserConfig with 7 elements").
TextResult<BrowserConfig> read_browser_config(const BrowserJson& value);

struct BrowserSession {
  std::string id;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point last_activity;
  std::vector<std::string> domains;
  bool cleared = false;
};

BrowserJson browser_session_json(const BrowserSession& session);
// RFC 3339 in UTC with "Z" and the fewest fraction digits (0, 3, 6 or 9) that show the time.
std::string browser_time_text(std::chrono::system_clock::time_point time);

enum class SessionDataType { Cookies, LocalStorage, SessionStorage, Cache, IndexedDB, History, All };

std::string_view session_data_type_name(SessionDataType type);
// "cookies", "localstorage"/"local_storage", ... in any case; none for anything else.
std::optional<SessionDataType> parse_session_data_type(std::string_view text);
// "[Cookies, All]".
std::string session_data_types_text(std::span<const SessionDataType> types);

struct ProxyCheckResult {
  bool available = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
};

BrowserJson proxy_check_json(const ProxyCheckResult& result);

// The precondition errors of the browser's checks, handed to the pages as objects of their own.
struct BrowserErrorResponse {
  std::string code;
  std::string message;
  std::string timestamp;
  bool recoverable = true;
  std::optional<std::string> suggested_action;
};

BrowserErrorResponse browser_not_open_error();
BrowserErrorResponse proxy_unavailable_error(std::optional<std::string> details);
BrowserJson browser_error_json(const BrowserErrorResponse& error);

// Turns a host name into the addresses to try, in order. Tests replace it; the default asks the
// system's resolver.
using ProbeResolver = std::function<TextResult<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;
ProbeResolver system_probe_resolver();

inline constexpr std::chrono::milliseconds proxy_probe_timeout{5000};

// One TCP connection to host:port within `timeout`, closed at once without sending anything.
// Never fails: a time-out answers "Connection timeout", a refused or unresolvable address
// "Connection failed: " and the system's text.
ProxyCheckResult probe_proxy(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds timeout = proxy_probe_timeout,
                             const ProbeResolver& resolver = system_probe_resolver());

// The current session and the ended ones. Where both locks are needed the current session's is
// taken first.
class BrowserSessionStore {
 public:
  std::optional<BrowserSession> current() const;
  std::vector<BrowserSession> history() const;

  // Moves a current session into the history and makes a fresh one current.
  BrowserSession start();
  // Moves the current session, if any, into the history and returns it.
  std::optional<BrowserSession> end();
  // Adds the host once and moves last_activity; nothing without a current session.
  void record_domain(const std::string& host);
  void mark_cleared();
  void clear_history();

 private:
  mutable std::shared_mutex current_lock_;
  std::optional<BrowserSession> current_;
  mutable std::shared_mutex history_lock_;
  std::vector<BrowserSession> history_;
};

// Opens http and https links with the desktop's default handler, the URL as one argument.
using UrlOpener = std::function<TextResult<void>(const std::string& url)>;

class BrowserState {
 public:
  BrowserState();
  BrowserState(const BrowserState&) = delete;
  BrowserState& operator=(const BrowserState&) = delete;

  BrowserStatus status() const;
  void set_status(BrowserStatus status);
  // The one step that makes an opening exclusive: when the status is Opening it stays so and
  // nothing is returned; otherwise the status becomes Opening and the one it replaced is
  // returned.
  std::optional<BrowserStatus> begin_opening();
  // Puts `previous` back when the status is still Opening (an opening that created nothing).
  void end_opening_unchanged(const BrowserStatus& previous);

  std::optional<std::string> window_label() const;
  void set_window_label(std::optional<std::string> label);
  bool is_window_open() const { return status().kind == BrowserStatus::Kind::Open; }

  BrowserConfig config() const;
  void set_config(BrowserConfig config);
  void set_proxy_port(std::uint16_t port);
  // Whether anyone gave the proxy port (a core that started, the page): the default alone is
  // only a guess at where a core would listen.
  bool proxy_port_given() const;

  BrowserSessionStore& sessions() { return *sessions_; }
  std::shared_ptr<BrowserSessionStore> session_store() const { return sessions_; }

  // The front door's window host; none under the headless server.
  std::shared_ptr<WindowHost> window_host() const;
  void set_window_host(std::shared_ptr<WindowHost> host);
  // The desktop's URL opener; none until the front door installs one.
  UrlOpener url_opener() const;
  void set_url_opener(UrlOpener opener);

 private:
  mutable std::shared_mutex config_lock_;
  BrowserConfig config_;
  bool port_given_ = false;
  mutable std::shared_mutex status_lock_;
  BrowserStatus status_;
  mutable std::shared_mutex label_lock_;
  std::optional<std::string> label_;
  std::shared_ptr<BrowserSessionStore> sessions_ = std::make_shared<BrowserSessionStore>();
  mutable std::shared_mutex services_lock_;
  std::shared_ptr<WindowHost> host_;
  UrlOpener opener_;
};

// The bookkeeping of a clearing: logs the kinds and marks the current session cleared. It runs
// nothing in the window.
void clear_session_data(BrowserSessionStore& sessions, std::span<const SessionDataType> types);

// A version-4 UUID in lower-case hyphenated form, from the system's random source.
std::string new_session_id();

}  // namespace pelio
