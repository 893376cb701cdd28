#pragma once
// The panel's data and its API routes: demo accounts, sessions, plans, orders, payment methods,
// notices, invitations, coupons, gift cards, traffic log and the subscription download. Answers
// follow the real panel: {"data": ...} on 200, {"message": ...} on 403/500, 422 with "errors".

#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel_double.h"

namespace pelio::panel_double {

struct Request {
  std::string method;
  std::string path;    // decoded path without the query
  std::string query;   // raw query text without "?"
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string base_url;  // "http://127.0.0.1:PORT" of the listener that took it
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Node {
  std::string name;
  std::string type;  // ss, vmess, trojan (the demo nodes); every protocol in a generated subscription
  std::uint16_t port = 0;
  std::string region;  // the region selector that lists it (generated subscriptions only)
};

// A provider-sized node list: `count` nodes over the given listener ports.
std::vector<Node> generated_nodes(int count, const std::vector<std::uint16_t>& ports);

class PanelState {
 public:
  PanelState(const Options& options, std::vector<std::uint16_t> node_ports);

  // Answers a request below the API path ("/<api_path>/..."), or an unknown path (HTML 404).
  Answer handle(const Request& request);
  // The payment page: GET shows it, POST marks the order paid.
  Answer payment_page(const Request& request, const std::string& trade_no);

  std::optional<std::string> last_email_code(const std::string& email) const;
  // Test control: the account's used traffic in bytes (split as upload and download); false
  // when there is no such account.
  bool set_used_traffic(const std::string& email, std::int64_t upload, std::int64_t download);
  DemoAccount demo_account() const;
  std::vector<DemoAccount> accounts() const;
  // Test control: every session of the account ended; false when there is no such account.
  bool end_sessions(const std::string& email);
  std::optional<int> order_status(const std::string& trade_no) const;
  std::vector<Node> nodes() const;

  struct Account {
    int id = 0;
    std::string email;
    std::string password;
    std::string token;
    std::string uuid;
    int banned = 0;
    std::int64_t transfer_enable = 0;
    std::int64_t u = 0;
    std::int64_t d = 0;
    std::optional<std::int64_t> expired_at;
    std::optional<int> plan_id;
    std::int64_t balance = 0;
    std::int64_t commission_balance = 0;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_login_at;
    std::set<std::string> sessions;
    int failed_logins = 0;
    std::vector<std::pair<std::string, std::int64_t>> invite_codes;
    std::set<std::string> used_gift_cards;
    int invited_users = 0;
  };

  struct Order {
    int id = 0;
    int user_id = 0;
    int plan_id = 0;
    std::optional<int> coupon_id;
    std::optional<int> payment_id;
    int type = 1;
    std::string period;
    std::string trade_no;
    std::int64_t total_amount = 0;
    std::optional<std::int64_t> handling_amount;
    std::optional<std::int64_t> discount_amount;
    std::optional<std::int64_t> balance_amount;
    int status = 0;
    std::optional<std::int64_t> paid_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
  };
  struct EmailCode {
    std::string code;
    std::int64_t sent_at = 0;
  };

 private:
  using Input = nlohmann::json;
  Answer route(const Request& request, const std::string& endpoint, const Input& input);
  Account* authenticate(const Request& request, const Input& input);

  Answer login(const Input& input);
  Answer register_account(const Input& input);
  Answer send_email_verify(const Input& input);
  Answer forget(const Input& input);
  Answer user_info(const Account& account);
  Answer get_subscribe(const Account& account, const Request& request);
  Answer plan_fetch(const Input& input);
  Answer order_fetch(const Account& account, const Input& input);
  Answer order_detail(const Account& account, const Input& input);
  Answer order_save(Account& account, const Input& input);
  Answer order_checkout(Account& account, const Input& input, const Request& request);
  Answer order_cancel(Account& account, const Input& input);
  Answer order_check(const Account& account, const Input& input);
  Answer payment_methods();
  Answer traffic_log(const Account& account);
  Answer notice_fetch(const Input& input);
  Answer invite_fetch(const Account& account);
  Answer invite_save(Account& account);
  Answer coupon_check(const Account& account, const Input& input);
  Answer redeem_gift_card(Account& account, const Input& input);
  Answer client_subscribe(const Request& request, const Input& input);

  nlohmann::ordered_json plan_json(int plan_id) const;
  nlohmann::ordered_json order_json(const Order& order, bool detail) const;
  std::string session_for(Account& account);
  Account* find_account(const std::string& email);
  void apply_paid_order(Order& order);

  Options options_;
  std::vector<Node> nodes_;
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::vector<Order> orders_;
  std::map<std::string, EmailCode> email_codes_;
  int next_account_id_ = 1;
  int next_order_id_ = 1;
};

}  // namespace pelio::panel_double
