#pragma once
// A stand-in for the account panel and the object storage the client finds it through, written
// from what the real panel answers (routes under the API path, the {"data": ...} envelope, 403
// for a missing or stale session, 422 validation refusals, 500 business failures, HTML for
// unknown paths). It listens on 127.0.0.1 only: one listener for the object-storage links and
// one per API base, so a test can make one base slower than another.
//
// Tests embed it (`PanelDouble::start`) or run `pelio-panel-double`; both script answers per
// route and read a journal of every request. Test-only routes live under "/__panel/":
//   GET  /__panel/email_code?email=E   the last e-mail code sent to E ({"email","code"}, 404 none)
//   GET  /__panel/journal              the journal as a JSON array
//   POST /__panel/traffic              {"email", "u", "d"}: the account's used upload and download bytes
//   POST /__panel/end_sessions         {"email"}: every session of the account ended (404 no account)
//   POST /__panel/script               {"answers": [ScriptedAnswer...]} appended (JSON form below)
//   DELETE /__panel/script             every scripted answer removed
// and the payment page of an order: GET /pay/<trade_no> shows it, POST /pay/<trade_no> pays.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelio::panel_double {

// A fixed answer, checked before the panel's own routes. JSON form (every key but "path"
// optional): {"method","path","port","status","body","body_base64","content_type","delay_ms",
// "times"}; "body_base64" carries bytes that are no UTF-8.
struct ScriptedAnswer {
  std::optional<std::string> method;   // any method when absent
  std::string path;                    // the raw path without the query, e.g. "/api/v1/user/info"
  std::optional<std::uint16_t> port;   // one listener only (an API base or the storage)
  int status = 200;
  std::string body;                    // sent as is: may be empty, HTML or invalid UTF-8
  std::string content_type = "application/json";
  int delay_ms = 0;                    // before answering; a long delay stalls the client
  std::optional<int> times;            // used this many times, then dropped; always when absent
};

struct JournalEntry {
  std::uint16_t port = 0;   // the listener that took the request
  std::string method;
  std::string target;       // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct DemoAccount {
  std::string email;
  std::string password;
};

struct Options {
  int api_bases = 1;
  // Extra time before the guest configuration answers, per API base (missing entries: 0).
  std::vector<int> guest_config_delay_ms;
  int oss_links = 3;
  std::string api_path = "api/v1";
  // Answer as the maintained fork does (gift cards, its extra user fields); false: as the stock
  // panel, which has no gift-card route (404 HTML).
  bool fork = true;
  // Registration asks for the e-mail code (the guest configuration's "is_email_verify").
  bool email_verify = true;
  bool invite_force = false;
  // Loopback listeners the subscription's nodes point at (each accepts and closes at once).
  int node_listeners = 6;
  // 0: the nine demo nodes. N: a provider-sized subscription of N nodes (every protocol, names
  // whose words repeat across regions and lines, a selector per region, nested groups), the
  // nodes spread over the listeners.
  int nodes = 0;
};

class PanelDouble {
 public:
  static std::expected<std::unique_ptr<PanelDouble>, std::string> start(const Options& options = {});
  ~PanelDouble();
  PanelDouble(const PanelDouble&) = delete;
  PanelDouble& operator=(const PanelDouble&) = delete;

  // "http://127.0.0.1:P/oss/<i>/config.txt", one per link.
  std::vector<std::string> oss_links() const;
  // The links joined with ",", as PELIO_OSS_LINKS takes them.
  std::string oss_links_env() const;
  // "http://127.0.0.1:P", one per API base (no trailing "/").
  std::vector<std::string> api_bases() const;
  std::uint16_t oss_port() const;
  std::uint16_t api_port(int index = 0) const;
  const std::string& api_path() const;

  // What the storage links publish: the remote configuration as JSON text (Base64-encoded when
  // served). Starts as a configuration listing every API base.
  void set_oss_config_json(const std::string& json_text);
  std::string oss_config_json() const;

  void script(ScriptedAnswer answer);
  void clear_script();
  std::vector<JournalEntry> journal() const;
  // Journal entries whose path (target without query) is `path`.
  std::vector<JournalEntry> journal_for(const std::string& path) const;
  void clear_journal();

  std::optional<std::string> last_email_code(const std::string& email) const;
  DemoAccount demo_account() const;
  // Other seeded accounts: an expired plan, a banned account, no plan.
  std::vector<DemoAccount> accounts() const;
  // Ends every session of an account, as a password reset or removeActiveSession does.
  void end_sessions(const std::string& email);
  // The current order status of a trade number (nullopt when there is none).
  std::optional<int> order_status(const std::string& trade_no) const;

  // Stops listening; requests waiting on a scripted delay are answered at once.
  void stop();

  struct Impl;

 private:
  explicit PanelDouble(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelio::panel_double
