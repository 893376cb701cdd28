/*
 * Keeps the panel's accounts, sessions, orders and e-mail codes in memory and answers its API from
 * them. handle() strips the API path, merges query and body into one input object, takes mutex_
 * and calls route(), which finds the endpoint in a table, authenticates user routes and calls the
 * method for it. Those methods run with mutex_ held and do not take it themselves; payment_page()
 * and the test accessors are entered from outside and lock on their own. An order goes from
 * order_save to order_checkout and the payment page, and apply_paid_order then changes the
 * account. Plans, coupons, gift cards and notices are fixed lists.
 */
#include "panel_state.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <set>

#include <httplib.h>

#include "subscription.h"
#include "utils/base64.h"

namespace pelio::panel_double {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Plans and gift cards count traffic in units of this size, while accounts store plain bytes.
constexpr std::int64_t gib = 1024LL * 1024 * 1024;
constexpr const char* app_name = "Pelio Demo";
constexpr const char* demo_password = "pelio-demo-2026";
constexpr const char* not_logged_in = "未登录或登陆已过期";

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Draws each character evenly from `alphabet`, which must not be empty, since size() - 1 would
// wrap around. The engine is shared and seeded once, and a generator may not be used from two
// threads at a time, hence its own mutex.
std::string random_text(std::size_t length, std::string_view alphabet) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(engine)];
  return out;
}
std::string random_hex(std::size_t length) { return random_text(length, "0123456789abcdef"); }
std::string random_uuid() {
  // Gives the 8-4-4-4-12 form of a random UUID: the third group starts with the version digit 4
  // and the fourth with "a", one of the allowed variant digits.
  return random_hex(8) + "-" + random_hex(4) + "-4" + random_hex(3) + "-a" + random_hex(3) + "-" + random_hex(12);
}

// Base64 with the URL alphabet and no padding, as the parts of a JWT are written: "QQ==" becomes
// "QQ", "+" becomes "-" and "/" becomes "_".
std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Wraps a successful result as {"data": value}. Answers that need keys beside "data", such as the
// checkout's "type", are built by hand in their methods.
Answer ok(ojson value) {
  ojson body;
  body["data"] = std::move(value);
  return {200, body.dump()};
}
Answer message(int status, const std::string& text) {
  return {status, ojson{{"message", text}}.dump()};
}
// The refusals of business rules use status 500 with the reason in "message"; refusals of
// malformed fields go through invalid() instead.
Answer fail(const std::string& text) { return message(500, text); }
// A validation refusal: the generic English sentence, the useful text only in "errors".
Answer invalid(const std::string& field, const std::string& text) {
  ojson body;
  body["message"] = "The given data was invalid.";
  // The field maps to a list even though it holds just one text.
  body["errors"][field] = ojson::array({text});
  return {422, body.dump()};
}
// A client that accepts JSON gets the status with an empty message, and the title is dropped;
// others get a small HTML page.
Answer html_error(int status, const std::string& title, bool wants_json) {
  if (wants_json) return message(status, "");
  return {status,
          "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
              "</title></head><body><div class=\"code\">" + std::to_string(status) + "</div><div class=\"message\">" +
              title + "</div></body></html>\n",
          "text/html; charset=UTF-8"};
}

// The input as the panel reads it: query, form or JSON body; strings trimmed, "" absent.
json read_input(const Request& request) {
  json input = json::object();
  httplib::Params params;
  if (!request.query.empty()) httplib::detail::parse_query_text(request.query, params);
  const auto type = request.headers.contains("content-type") ? request.headers.at("content-type") : std::string{};
  // Matches "application/json" as well as types with a "+json" suffix, with or without a charset
  // after them.
  if (type.find("/json") != std::string::npos || type.find("+json") != std::string::npos) {
    const json body = json::parse(request.body, nullptr, false);
    // Malformed JSON, or JSON that is no object, leaves the input as it was, so the request is
    // later refused for its missing fields.
    if (body.is_object()) input = body;
  } else if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
    httplib::detail::parse_query_text(request.body, params);
  }
  for (const auto& [key, value] : params) {
    // A name that is already there keeps its value, so a JSON body wins over the query when both
    // carry the same key.
    if (!input.contains(key)) input[key] = value;
  }
  for (auto it = input.begin(); it != input.end();) {
    if (it->is_string()) {
      std::string text = it->get<std::string>();
      const auto first = text.find_first_not_of(" \t\r\n");
      const auto last = text.find_last_not_of(" \t\r\n");
      text = first == std::string::npos ? std::string{} : text.substr(first, last - first + 1);
      if (text.empty()) {
        it = input.erase(it);
        continue;
      }
      *it = text;
    } else if (it->is_null()) {
      it = input.erase(it);
      continue;
    }
    ++it;
  }
  return input;
}

// Reads a field as text whatever scalar type the client used: 3 gives "3" and true gives "true".
// Arrays and objects count as absent.
std::optional<std::string> text_input(const json& input, const std::string& key) {
  if (!input.contains(key)) return std::nullopt;
  const auto& value = input.at(key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  return std::nullopt;
}
// Accepts a JSON number or its text form, but only when the whole text is an integer: "12" gives
// 12, while "12x" and "1.0" give nothing. Text that is no number, or too large for 64 bits, makes
// stoll throw and also gives nothing.
std::optional<std::int64_t> int_input(const json& input, const std::string& key) {
  const auto text = text_input(input, key);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const auto value = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool strict_email(const std::string& email) {
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = email.substr(at + 1);
  const auto dot = domain.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= domain.size()) return false;
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return std::isspace(c) != 0 || c < 0x20; });
}

// Checks the e-mail and, when asked, the password, as the panel's form requests do.
std::optional<Answer> validate_email_password(const json& input, bool password) {
  // When this returns nothing, "email" is known to be present, and "password" too if it was asked
  // for. The callers rely on that when they dereference text_input without a check.
  const auto email = text_input(input, "email");
  if (!email) return invalid("email", "邮箱不能为空");
  if (!strict_email(*email)) return invalid("email", "邮箱格式不正确");
  if (password) {
    const auto pass = text_input(input, "password");
    if (!pass) return invalid("password", "密码不能为空");
    // size() counts bytes, and exactly eight pass.
    if (pass->size() < 8) return invalid("password", "密码必须大于 8 个字符");
  }
  return std::nullopt;
}

// `show` 0 hides a plan from the list, and `renew` 0 stops its holder from buying it again.
// transfer_gb becomes bytes only when an order is applied to an account.
struct Plan {
  int id;
  std::string name;
  int transfer_gb;
  int show;
  int renew;
  std::string content;
  std::map<std::string, std::int64_t> prices;  // period key -> cents; missing: not sold
  std::optional<int> capacity_limit;
};

// The entries cover different cases: a limited capacity, a plan sold once that cannot be renewed,
// and a hidden plan. Being static, the list gives pointers that stay valid for the whole run.
const std::vector<Plan>& plans() {
  static const std::vector<Plan> all{
      {1, "基础套餐", 100, 1, 1, "<p>每月 100 GB，适合日常使用</p>",
       {{"month_price", 1500}, {"quarter_price", 4000}, {"year_price", 15000}, {"reset_price", 500}}, 50},
      {2, "高级套餐", 300, 1, 1, "<p>每月 300 GB，全部节点</p>",
       {{"month_price", 3000}, {"half_year_price", 16000}, {"year_price", 30000}}, std::nullopt},
      {3, "流量包", 50, 1, 0, "一次性 50 GB 流量", {{"onetime_price", 990}}, std::nullopt},
      {4, "内部套餐", 1000, 0, 1, "hidden", {{"month_price", 1}}, std::nullopt},
  };
  return all;
}
// Takes 64 bits so that a large id from a request is compared as it is, not cut down to a plan's
// id first.
const Plan* find_plan(std::int64_t id) {
  for (const auto& plan : plans()) {
    if (plan.id == id) return &plan;
  }
  return nullptr;
}

// Both the set of periods order_save accepts and the order in which plan_json writes the price
// keys.
const std::vector<std::string>& periods() {
  static const std::vector<std::string> all{"month_price",    "quarter_price",  "half_year_price", "year_price",
                                            "two_year_price", "three_year_price", "onetime_price", "reset_price"};
  return all;
}
// Months are counted as 30 days, so a quarter is 90 and a half year 180, but a year is 365. The
// one-time and reset periods give 0, and apply_paid_order handles both without using a length.
std::int64_t period_days(const std::string& period) {
  if (period == "month_price") return 30;
  if (period == "quarter_price") return 90;
  if (period == "half_year_price") return 180;
  if (period == "year_price") return 365;
  if (period == "two_year_price") return 730;
  if (period == "three_year_price") return 1095;
  return 0;
}

// fee_fixed is in cents and fee_percent is a percentage kept as text, so "1.50" means 1.5 percent.
// order_checkout adds the two together.
struct PaymentMethod {
  int id;
  std::string name;
  std::string payment;
  std::optional<std::int64_t> fee_fixed;
  std::optional<std::string> fee_percent;
};
// One method without a fee, one with a percentage only, and one with both.
const std::vector<PaymentMethod>& payment_method_list() {
  static const std::vector<PaymentMethod> all{
      {1, "支付宝", "EPay", std::nullopt, std::nullopt},
      {2, "支付宝当面付", "AlipayF2F", std::nullopt, "0.60"},
      {3, "信用卡", "StripeCheckout", 30, "1.50"},
  };
  return all;
}

// Type 1 takes `value` cents off and type 2 takes `value` percent off. The start and end are
// offsets from the present, so the same coupons stay valid, expired or not yet started whenever
// the program runs.
struct Coupon {
  int id;
  std::string code;
  std::string name;
  int type;
  std::int64_t value;
  std::optional<int> limit_use;
  std::optional<std::vector<std::string>> limit_plan_ids;
  std::int64_t started_offset;  // from now, seconds
  std::int64_t ended_offset;
};
// Two coupons work for any plan and one only for plan 2; the other three each run into one
// refusal: expired, no uses left, or not started.
const std::vector<Coupon>& coupons() {
  static const std::vector<Coupon> all{
      {1, "PELIO10", "九折优惠", 2, 10, std::nullopt, std::nullopt, -86400, 30 * 86400},
      {2, "SAVE5", "立减 5 元", 1, 500, 100, std::nullopt, -86400, 30 * 86400},
      {3, "PLAN2ONLY", "高级套餐专享", 2, 20, std::nullopt, std::vector<std::string>{"2"}, -86400, 30 * 86400},
      {4, "EXPIRED", "过期优惠", 2, 50, std::nullopt, std::nullopt, -90 * 86400, -86400},
      {5, "USEDUP", "已用完", 1, 100, 0, std::nullopt, -86400, 30 * 86400},
      {6, "FUTURE", "未开始", 1, 100, std::nullopt, std::nullopt, 86400, 30 * 86400},
  };
  return all;
}

// What `value` counts depends on the type: cents of balance for 1, days for 2, units of `gib` for
// 3; type 4 clears the used traffic and ignores it.
struct GiftCard {
  std::string code;
  int type;
  std::int64_t value;
  bool expired;
};
const std::vector<GiftCard>& gift_cards() {
  static const std::vector<GiftCard> all{
      {"GIFT-BALANCE", 1, 1000, false}, {"GIFT-DAYS", 2, 30, false},   {"GIFT-TRAFFIC", 3, 10, false},
      {"GIFT-RESET", 4, 0, false},      {"GIFT-EXPIRED", 1, 100, true},
  };
  return all;
}

struct Notice {
  int id;
  std::string title;
  std::string content;
  std::optional<std::string> img_url;
  std::optional<std::vector<std::string>> tags;
  std::int64_t age_days;
};
// Listed newest first, the order in which notice_fetch pages through them. With the default page
// size of 5, the seven entries make one full page and a second of two.
const std::vector<Notice>& notices() {
  static const std::vector<Notice> all{
      {7, "节点维护通知", "<p>香港 02 节点今晚 23:00 维护一小时。</p>", std::nullopt, std::vector<std::string>{"维护"}, 0},
      {6, "新增日本节点", "东京节点已上线，欢迎体验。", std::nullopt, std::vector<std::string>{"节点"}, 2},
      {5, "春节优惠", "使用优惠码 **PELIO10** 享九折。", "http://127.0.0.1:9/banner.png", std::nullopt, 5},
      {4, "客户端更新", "请更新到最新版本。", std::nullopt, std::nullopt, 9},
      {3, "使用须知", "请勿滥用服务。", std::nullopt, std::vector<std::string>{"弹窗"}, 20},
      {2, "欢迎", "欢迎使用 Pelio Demo。", std::nullopt, std::nullopt, 40},
      {1, "旧公告", "这是一条较早的公告。", std::nullopt, std::nullopt, 90},
  };
  return all;
}

// Days until the next traffic reset: the panel's default resets on the first of each month.
std::optional<std::int64_t> reset_day(std::optional<std::int64_t> expired_at, std::optional<int> plan_id) {
  // Without a plan, without an expiry date or once that date has passed, nothing will be reset,
  // and the client gets null.
  if (!expired_at || *expired_at <= now_s() || !plan_id) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  std::tm next{};
  // Worked out in UTC on both sides, with gmtime_r and timegm. In December (tm_mon 11) the year
  // goes up by one and the month wraps to 0, January.
  next.tm_year = today.tm_mon == 11 ? today.tm_year + 1 : today.tm_year;
  next.tm_mon = (today.tm_mon + 1) % 12;
  next.tm_mday = 1;
  const std::time_t next_month = timegm(&next);
  // Rounds up to whole days: one second before the reset gives 1, exactly one day gives 1, and one
  // day and one second gives 2. The result is never 0, as `now` is always before the next month.
  return (next_month - now + 86399) / 86400;
}

}  // namespace

// Builds `count` nodes from the index alone, so the same count and ports give the same list each
// time. `ports` must not be empty when count is above zero, since the index is taken modulo its
// size.
std::vector<Node> generated_nodes(int count, const std::vector<std::uint16_t>& ports) {
  // Regions by weight, as providers spread their lines: a few large regions and a long tail.
  struct Region {
    const char* name;
    int weight;
  };
  static const std::vector<Region> regions{
      {"🇭🇰 香港", 20}, {"🇯🇵 日本", 14}, {"🇺🇸 美国", 14}, {"🇸🇬 新加坡", 10}, {"🇹🇼 台湾", 8},
      {"🇰🇷 韩国", 6},  {"🇬🇧 英国", 5},  {"🇩🇪 德国", 4},  {"🇫🇷 法国", 3},    {"🇨🇦 加拿大", 3},
      {"🇦🇺 澳大利亚", 3}, {"🇳🇱 荷兰", 2}, {"🇮🇳 印度", 2}, {"🇹🇷 土耳其", 2},  {"🇧🇷 巴西", 2},
      {"🇷🇺 俄罗斯", 1}, {"🇦🇷 阿根廷", 1},
  };
  static const std::vector<const char*> lines{"IPLC", "IEPL", "BGP", "专线", "原生"};
  static const std::vector<const char*> types{"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "ssr", "socks5", "http"};
  int total_weight = 0;
  for (const auto& region : regions) total_weight += region.weight;
  std::vector<Node> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  std::map<std::string, int> numbered;  // names repeat their words; the running number keeps each unique
  for (int i = 0; i < count; ++i) {
    int pick = i % total_weight;
    // Walks the weights to find the region. They add up to 100, so i = 25 gives pick 25: the first
    // region's 20 are taken off, and the remaining 5 falls within the second region's 14.
    std::size_t r = 0;
    while (pick >= regions[r].weight) pick -= regions[r++].weight;
    // The line word changes after each full round of weights: nodes 0 to 99 use the first word and
    // 100 to 199 the second. After 500 nodes the words start again and only the running number
    // goes on.
    const std::string stem = std::string(regions[r].name) + " " + lines[(i / total_weight) % lines.size()];
    const int number = ++numbered[stem];
    std::string name = stem + " " + (number < 10 ? "0" : "") + std::to_string(number);
    // Marks every seventh node, starting with i = 3, so that 3, 10 and 17 carry the suffix.
    if (i % 7 == 3) name += " | 1.5x";
    // Types rotate in step with the index and not with the region, so a region with many nodes has
    // several protocols.
    nodes.push_back({std::move(name), types[i % types.size()], ports[static_cast<std::size_t>(i) % ports.size()],
                     regions[r].name});
  }
  return nodes;
}

// Fills the node list and seeds four accounts. Tokens and UUIDs are drawn anew for each instance,
// so tests have to read them from the answers.
PanelState::PanelState(const Options& options, std::vector<std::uint16_t> node_ports) : options_(options) {
  static const std::vector<std::pair<std::string, std::string>> names{
      {"香港 01", "ss"},      {"日本 东京 01", "vmess"}, {"美国 洛杉矶 01", "trojan"},
      {"新加坡 01", "ss"},    {"台湾 台北 01", "vmess"}, {"英国 伦敦 01", "trojan"},
      {"香港 02", "trojan"},  {"韩国 首尔 01", "ss"},   {"德国 法兰克福 01", "vmess"},
  };
  if (options.nodes > 0) {
    nodes_ = generated_nodes(options.nodes, node_ports);
  } else {
    // One node per listener: six listeners use the first six names.
    for (std::size_t i = 0; i < node_ports.size(); ++i) {
      const auto& [name, type] = names[i % names.size()];
      std::string unique = name;
      // Past the ninth node the names repeat with a number added. i = 9 gives 9 / 9 + 1 = 2, so
      // the first name returns with "-2".
      if (i >= names.size()) unique += "-" + std::to_string(i / names.size() + 1);
      nodes_.push_back({unique, type, node_ports[i], {}});
    }
  }
  const std::int64_t now = now_s();
  auto add = [&](const std::string& email, int banned, std::optional<int> plan, std::optional<std::int64_t> expires,
                 std::int64_t transfer_gb, std::int64_t used_bytes) {
    Account account;
    account.id = next_account_id_++;
    account.email = email;
    account.password = demo_password;
    account.token = random_hex(32);
    account.uuid = random_uuid();
    account.banned = banned;
    account.plan_id = plan;
    account.expired_at = expires;
    account.transfer_enable = transfer_gb * gib;
    // An eighth counts as upload and the rest as download. Subtracting, instead of computing seven
    // eighths, keeps the sum equal to used_bytes despite the integer division.
    account.u = used_bytes / 8;
    account.d = used_bytes - account.u;
    account.created_at = now - 200 * 86400;
    accounts_.push_back(std::move(account));
  };
  // Must stay the first account added, because demo_account() returns the front of the list. The
  // back() lines that follow also depend on coming right after this call.
  add("demo@pelio.test", 0, 1, now + 30 * 86400, 100, 13 * gib + 512LL * 1024 * 1024);
  accounts_.back().balance = 1234;
  accounts_.back().commission_balance = 500;
  // Gives a registration something to use when invite_force is on, as it accepts a code held by an
  // existing account.
  accounts_.back().invite_codes.emplace_back("PELIOINV", now - 10 * 86400);
  accounts_.back().invited_users = 3;
  add("expired@pelio.test", 0, 1, now - 5 * 86400, 100, 80 * gib);
  add("banned@pelio.test", 1, 2, now + 30 * 86400, 300, 0);
  // With no plan and no traffic allowance, this account gets an empty subscription and an empty
  // traffic log.
  add("noplan@pelio.test", 0, std::nullopt, std::nullopt, 0, 0);
}

// Compares the address exactly, including case, and returns null when there is no match. The
// pointer leads into accounts_, so it may be used only while mutex_ is held.
PanelState::Account* PanelState::find_account(const std::string& email) {
  for (auto& account : accounts_) {
    if (account.email == email) return &account;
  }
  return nullptr;
}

// Opens a new session and returns its credential. Sessions the account already has stay valid, so
// several clients can be logged in at once.
std::string PanelState::session_for(Account& account) {
  const std::string session = random_hex(32);
  const std::string header = base64url(R"({"typ":"JWT","alg":"HS256"})");
  const std::string payload = base64url(ojson{{"id", account.id}, {"session", session}}.dump());
  // Has the three dotted parts of a JWT, but the last is random text and not a signature over the
  // others. authenticate() looks the whole string up and does not parse it.
  const std::string jwt = header + "." + payload + "." + base64url(random_hex(32));
  // The whole token is the credential (opaque to the client); a stale one is simply unknown.
  account.sessions.insert(jwt);
  return jwt;
}

// Finds the account that owns the request's credential, or null. An "auth_data" field outranks the
// Authorization header, and the header is compared whole, with no "Bearer" prefix removed.
PanelState::Account* PanelState::authenticate(const Request& request, const Input& input) {
  std::optional<std::string> credential = text_input(input, "auth_data");
  if (!credential) {
    const auto it = request.headers.find("authorization");
    if (it != request.headers.end()) credential = it->second;
  }
  if (!credential || credential->empty()) return nullptr;
  for (auto& account : accounts_) {
    if (account.sessions.contains(*credential)) return &account;
  }
  return nullptr;
}

// Entry point for the API listeners. Paths outside the API prefix get a 404 without reaching the
// lock.
Answer PanelState::handle(const Request& request) {
  const bool wants_json = [&] {
    const auto it = request.headers.find("accept");
    return it != request.headers.end() && it->second.find("application/json") != std::string::npos;
  }();
  const std::string prefix = "/" + options_.api_path + "/";
  if (request.path.rfind(prefix, 0) != 0) return html_error(404, "Not Found", wants_json);
  // Keeps the prefix's last slash: with "api/v1" the prefix is 8 long, so cutting at 7 turns
  // "/api/v1/user/info" into "/user/info", the form used in the route table.
  const std::string endpoint = request.path.substr(prefix.size() - 1);
  // Parsed before the lock is taken, so a large body does not hold up other requests.
  const Input input = read_input(request);
  std::lock_guard lock(mutex_);
  return route(request, endpoint, input);
}

// Finds the route, then runs it. The caller must hold mutex_, since everything called from here
// reads or changes the shared state.
Answer PanelState::route(const Request& request, const std::string& endpoint, const Input& input) {
  const bool wants_json = [&] {
    const auto it = request.headers.find("accept");
    return it != request.headers.end() && it->second.find("application/json") != std::string::npos;
  }();
  struct Route {
    const char* method;
    const char* path;
    int kind;  // 0 guest, 1 user
  };
  // A row here only makes a route reachable. It also needs its own line in the dispatch below,
  // because a path without one ends up in the last method of its kind.
  static const std::vector<Route> routes{
      {"GET", "/guest/comm/config", 0},          {"POST", "/passport/auth/login", 0},
      {"POST", "/passport/auth/register", 0},    {"POST", "/passport/comm/sendEmailVerify", 0},
      {"POST", "/passport/auth/forget", 0},      {"GET", "/client/subscribe", 0},
      {"GET", "/user/info", 1},                  {"GET", "/user/getSubscribe", 1},
      {"GET", "/user/checkLogin", 1},            {"GET", "/user/plan/fetch", 1},
      {"GET", "/user/order/fetch", 1},           {"GET", "/user/order/detail", 1},
      {"POST", "/user/order/save", 1},           {"POST", "/user/order/checkout", 1},
      {"POST", "/user/order/cancel", 1},         {"GET", "/user/order/check", 1},
      {"GET", "/user/order/getPaymentMethod", 1}, {"GET", "/user/stat/getTrafficLog", 1},
      {"GET", "/user/notice/fetch", 1},          {"GET", "/user/invite/fetch", 1},
      {"GET", "/user/invite/save", 1},           {"POST", "/user/coupon/check", 1},
      {"POST", "/user/redeemgiftcard", 1},
  };
  const Route* found = nullptr;
  // Separates a wrong method (405) from an unknown path (404). The loop keeps looking after a path
  // match, as a later row could hold the same path with another method.
  bool path_known = false;
  for (const auto& candidate : routes) {
    if (endpoint != candidate.path) continue;
    // Skipped before path_known is set, so the stock panel answers 404 here and not 405, even for
    // a GET.
    if (std::string_view(candidate.path) == "/user/redeemgiftcard" && !options_.fork) continue;
    path_known = true;
    // HEAD is served as GET.
    if (request.method == candidate.method || (request.method == "HEAD" && std::string_view(candidate.method) == "GET")) {
      found = &candidate;
    }
  }
  if (found == nullptr) {
    return path_known ? html_error(405, "Method Not Allowed", wants_json) : html_error(404, "Not Found", wants_json);
  }
  const std::string path = found->path;
  if (found->kind == 0) {
    if (path == "/guest/comm/config") {
      ojson config;
      config["tos_url"] = "http://127.0.0.1:9/tos";
      // Sent as 1 or 0, not as a JSON boolean.
      config["is_email_verify"] = options_.email_verify ? 1 : 0;
      config["is_invite_force"] = options_.invite_force ? 1 : 0;
      config["email_whitelist_suffix"] = 0;
      config["is_recaptcha"] = 0;
      config["recaptcha_site_key"] = nullptr;
      config["app_description"] = "Pelio 演示面板";
      // The address of the listener that took the request, so each API base names itself.
      config["app_url"] = request.base_url;
      config["logo"] = nullptr;
      return ok(std::move(config));
    }
    if (path == "/passport/auth/login") return login(input);
    if (path == "/passport/auth/register") return register_account(input);
    if (path == "/passport/comm/sendEmailVerify") return send_email_verify(input);
    if (path == "/passport/auth/forget") return forget(input);
    // The only guest route left is the subscription; it checks its own token and not a session.
    return client_subscribe(request, input);
  }
  Account* account = authenticate(request, input);
  // A missing, unknown or ended credential all give the same 403. Past this point `account` is
  // valid for each user route.
  if (account == nullptr) return message(403, not_logged_in);
  if (path == "/user/info") return user_info(*account);
  if (path == "/user/getSubscribe") return get_subscribe(*account, request);
  if (path == "/user/checkLogin") return ok(ojson{{"is_login", true}});
  if (path == "/user/plan/fetch") return plan_fetch(input);
  if (path == "/user/order/fetch") return order_fetch(*account, input);
  if (path == "/user/order/detail") return order_detail(*account, input);
  if (path == "/user/order/save") return order_save(*account, input);
  if (path == "/user/order/checkout") return order_checkout(*account, input, request);
  if (path == "/user/order/cancel") return order_cancel(*account, input);
  if (path == "/user/order/check") return order_check(*account, input);
  if (path == "/user/order/getPaymentMethod") return payment_methods();
  if (path == "/user/stat/getTrafficLog") return traffic_log(*account);
  if (path == "/user/notice/fetch") return notice_fetch(input);
  if (path == "/user/invite/fetch") return invite_fetch(*account);
  if (path == "/user/invite/save") return invite_save(*account);
  if (path == "/user/coupon/check") return coupon_check(*account, input);
  return redeem_gift_card(*account, input);
}

// Checks a login and opens a session. The answer's "auth_data" is the credential for later calls,
// while "token" only opens the subscription link.
Answer PanelState::login(const Input& input) {
  if (auto refusal = validate_email_password(input, true)) return *refusal;
  Account* account = find_account(*text_input(input, "email"));
  // Comes before the password check, so after five wrong passwords the right one is refused too.
  // forget() sets the count back to zero.
  if (account != nullptr && account->failed_logins >= 5) return fail("密码错误次数过多，请 60 分钟后再试");
  // The same text as for a wrong password, so the answer does not tell whether the address exists.
  if (account == nullptr) return fail("邮箱或密码错误");
  if (account->password != *text_input(input, "password")) {
    ++account->failed_logins;
    return fail("邮箱或密码错误");
  }
  // Reached only with the right password; a wrong one on a banned account gets the usual message.
  if (account->banned != 0) return fail("该账户已被停止使用");
  account->failed_logins = 0;
  account->last_login_at = now_s();
  const std::string auth_data = session_for(*account);
  return ok(ojson{{"token", account->token}, {"is_admin", 0}, {"auth_data", auth_data}});
}

// Creates an account without a plan and logs it in at once. Everything that can refuse comes
// before the first change, so a failed attempt leaves the state as it was.
Answer PanelState::register_account(const Input& input) {
  if (auto refusal = validate_email_password(input, true)) return *refusal;
  const std::string email = *text_input(input, "email");
  const auto invite = text_input(input, "invite_code");
  if (options_.invite_force && !invite) return fail("必须使用邀请码才可以注册");
  if (options_.email_verify) {
    const auto code = text_input(input, "email_code");
    if (!code) return fail("邮箱验证码不能为空");
    const auto sent = email_codes_.find(email);
    // A code works for 300 seconds: at exactly 300 it is still accepted, at 301 it is not. It is
    // tied to the address it was sent to.
    if (sent == email_codes_.end() || sent->second.code != *code || now_s() - sent->second.sent_at > 300) {
      return fail("邮箱验证码有误");
    }
  }
  if (find_account(email) != nullptr) return fail("邮箱已在系统中存在");
  if (options_.invite_force) {
    bool known = false;
    for (const auto& account : accounts_) {
      // A code of any account will do, and it is not used up. `invite` has a value here, because a
      // missing one was refused at the top.
      for (const auto& [code, created] : account.invite_codes) known = known || code == *invite;
    }
    if (!known) return fail("邀请码无效");
  }
  // Used up only now, so an attempt refused above can be repeated with the same code. With
  // verification off there may be nothing to erase, which does no harm.
  email_codes_.erase(email);
  Account account;
  account.id = next_account_id_++;
  account.email = email;
  account.password = *text_input(input, "password");
  account.token = random_hex(32);
  account.uuid = random_uuid();
  account.created_at = now_s();
  account.last_login_at = account.created_at;
  accounts_.push_back(std::move(account));
  // Works on the stored element: the local `account` was moved from, and a session added to it
  // would be lost.
  const std::string auth_data = session_for(accounts_.back());
  return ok(ojson{{"token", accounts_.back().token}, {"is_admin", 0}, {"auth_data", auth_data}});
}

// Makes a six-digit code for the address, whether or not an account exists. No mail is sent; tests
// read the code through last_email_code().
Answer PanelState::send_email_verify(const Input& input) {
  if (auto refusal = validate_email_password(input, false)) return *refusal;
  const std::string email = *text_input(input, "email");
  const auto previous = email_codes_.find(email);
  // One code a minute per address: a second request after 59 seconds is refused and one after 60
  // passes.
  if (previous != email_codes_.end() && now_s() - previous->second.sent_at < 60) {
    return fail("验证码已发送，请过一会儿再请求");
  }
  // Replaces an earlier code, which stops working even if its 300 seconds are not over.
  email_codes_[email] = {random_text(6, "0123456789"), now_s()};
  return ok(true);
}

// Sets a new password for an address proved by an e-mail code. A missing code is a 422 on the
// field here, while register_account answers it with a 500.
Answer PanelState::forget(const Input& input) {
  if (auto refusal = validate_email_password(input, true)) return *refusal;
  const auto code = text_input(input, "email_code");
  if (!code) return invalid("email_code", "邮箱验证码不能为空");
  const std::string email = *text_input(input, "email");
  const auto sent = email_codes_.find(email);
  if (sent == email_codes_.end() || sent->second.code != *code || now_s() - sent->second.sent_at > 300) {
    return fail("邮箱验证码有误");
  }
  Account* account = find_account(email);
  if (account == nullptr) return fail("该邮箱不存在系统中");
  // Used up only once the account is found, so each code allows one reset.
  email_codes_.erase(email);
  account->password = *text_input(input, "password");
  // Ends each open session, so clients that were logged in get a 403 on their next call and need
  // the new password.
  account->sessions.clear();
  account->failed_logins = 0;
  return ok(true);
}

Answer PanelState::user_info(const Account& account) {
  ojson user;
  user["email"] = account.email;
  user["transfer_enable"] = account.transfer_enable;
  // Keys of the fork are left out for the stock panel, not sent as null, so a client sees the
  // difference between a missing and an empty field.
  if (options_.fork) user["device_limit"] = nullptr;
  user["last_login_at"] = account.last_login_at ? ojson(*account.last_login_at) : ojson(nullptr);
  user["created_at"] = account.created_at;
  user["banned"] = account.banned;
  if (options_.fork) user["auto_renewal"] = 0;
  user["remind_expire"] = 1;
  user["remind_traffic"] = 1;
  user["expired_at"] = account.expired_at ? ojson(*account.expired_at) : ojson(nullptr);
  user["balance"] = account.balance;
  user["commission_balance"] = account.commission_balance;
  user["plan_id"] = account.plan_id ? ojson(*account.plan_id) : ojson(nullptr);
  user["discount"] = nullptr;
  user["commission_rate"] = nullptr;
  user["telegram_id"] = nullptr;
  user["uuid"] = account.uuid;
  user["avatar_url"] = "http://127.0.0.1:9/avatar/" + account.uuid.substr(0, 8) + "?s=64&d=identicon";
  return ok(std::move(user));
}

// Describes the subscription for the client: traffic in bytes, the plan in full, and the address
// to download the nodes from.
Answer PanelState::get_subscribe(const Account& account, const Request& request) {
  ojson sub;
  sub["plan_id"] = account.plan_id ? ojson(*account.plan_id) : ojson(nullptr);
  sub["token"] = account.token;
  sub["expired_at"] = account.expired_at ? ojson(*account.expired_at) : ojson(nullptr);
  sub["u"] = account.u;
  sub["d"] = account.d;
  sub["transfer_enable"] = account.transfer_enable;
  if (options_.fork) sub["device_limit"] = nullptr;
  sub["email"] = account.email;
  sub["uuid"] = account.uuid;
  sub["plan"] = account.plan_id ? plan_json(*account.plan_id) : ojson(nullptr);
  if (options_.fork) sub["alive_ip"] = 1;
  // Built on the base that took this request, so the download goes to the same listener. The token
  // in it is the account's lasting one, which logging out or resetting the password does not
  // change.
  sub["subscribe_url"] = request.base_url + "/" + options_.api_path + "/client/subscribe?token=" + account.token;
  const auto reset = reset_day(account.expired_at, account.plan_id);
  sub["reset_day"] = reset ? ojson(*reset) : ojson(nullptr);
  if (options_.fork) sub["allow_new_period"] = 1;
  return ok(std::move(sub));
}

// The JSON form of a plan, or null for an unknown id. It does not check `show`; the callers decide
// whether a hidden plan may be seen.
ojson PanelState::plan_json(int plan_id) const {
  const Plan* plan = find_plan(plan_id);
  if (plan == nullptr) return nullptr;
  ojson out;
  out["id"] = plan->id;
  out["group_id"] = 1;
  // In gigabytes here, while the key of the same name on an account is in bytes.
  out["transfer_enable"] = plan->transfer_gb;
  if (options_.fork) out["device_limit"] = nullptr;
  out["name"] = plan->name;
  out["speed_limit"] = nullptr;
  out["show"] = plan->show;
  out["sort"] = plan->id;
  out["renew"] = plan->renew;
  out["content"] = plan->content;
  // Writes a key for each known period, with null for those the plan does not sell, so the set of
  // keys is the same for all plans.
  for (const auto& period : periods()) {
    const auto it = plan->prices.find(period);
    out[period] = it == plan->prices.end() ? ojson(nullptr) : ojson(it->second);
  }
  out["reset_traffic_method"] = nullptr;
  out["capacity_limit"] = plan->capacity_limit ? ojson(*plan->capacity_limit) : ojson(nullptr);
  out["created_at"] = 1700000000;
  out["updated_at"] = 1700000000;
  return out;
}

Answer PanelState::plan_fetch(const Input& input) {
  // An id that is no integer counts as absent and gives the whole list.
  if (const auto id = int_input(input, "id")) {
    const Plan* plan = find_plan(*id);
    // A hidden plan gives the same answer as one that does not exist.
    if (plan == nullptr || plan->show == 0) return fail("订阅计划不存在");
    return ok(plan_json(plan->id));
  }
  ojson list = ojson::array();
  for (const auto& plan : plans()) {
    if (plan.show == 1) list.push_back(plan_json(plan.id));
  }
  return ok(std::move(list));
}

// Shared by the list and the single order; `detail` adds the ids and "try_out_plan_id", which the
// list leaves out.
ojson PanelState::order_json(const Order& order, bool detail) const {
  auto opt = [](const auto& value) { return value ? ojson(*value) : ojson(nullptr); };
  ojson out;
  if (detail) out["id"] = order.id;
  out["invite_user_id"] = nullptr;
  if (detail) out["user_id"] = order.user_id;
  out["plan_id"] = order.plan_id;
  out["coupon_id"] = opt(order.coupon_id);
  out["payment_id"] = opt(order.payment_id);
  out["type"] = order.type;
  out["period"] = order.period;
  out["trade_no"] = order.trade_no;
  out["callback_no"] = nullptr;
  out["total_amount"] = order.total_amount;
  out["handling_amount"] = opt(order.handling_amount);
  out["discount_amount"] = opt(order.discount_amount);
  out["surplus_amount"] = nullptr;
  out["refund_amount"] = nullptr;
  out["balance_amount"] = opt(order.balance_amount);
  out["surplus_order_ids"] = nullptr;
  out["status"] = order.status;
  out["commission_status"] = 0;
  out["commission_balance"] = 0;
  out["actual_commission_balance"] = nullptr;
  out["paid_at"] = opt(order.paid_at);
  out["created_at"] = order.created_at;
  out["updated_at"] = order.updated_at;
  const ojson plan = plan_json(order.plan_id);
  if (!plan.is_null()) out["plan"] = plan;
  if (detail) out["try_out_plan_id"] = 0;
  return out;
}

Answer PanelState::order_fetch(const Account& account, const Input& input) {
  // Without a numeric "status" the orders of all states are returned.
  const auto status = int_input(input, "status");
  std::vector<const Order*> mine;
  for (const auto& order : orders_) {
    if (order.user_id == account.id && (!status || order.status == *status)) mine.push_back(&order);
  }
  // Newest first. Times are whole seconds, so two orders can tie, and the stable sort then keeps
  // them in the order they were saved.
  std::stable_sort(mine.begin(), mine.end(), [](const Order* a, const Order* b) { return a->created_at > b->created_at; });
  ojson list = ojson::array();
  for (const Order* order : mine) list.push_back(order_json(*order, false));
  return ok(std::move(list));
}

Answer PanelState::order_detail(const Account& account, const Input& input) {
  const auto trade_no = text_input(input, "trade_no");
  for (const auto& order : orders_) {
    // Another account's order is treated like one that does not exist.
    if (trade_no && order.trade_no == *trade_no && order.user_id == account.id) return ok(order_json(order, true));
  }
  return fail("订单不存在或已支付");
}

// Checks a purchase, prices it and stores it as an unpaid order, answering with the trade number.
// The order of work is coupon first, then balance, and nothing in the account changes until every
// refusal has been passed.
Answer PanelState::order_save(Account& account, const Input& input) {
  const auto plan_id = int_input(input, "plan_id");
  // Looks at the text form to tell a missing id (422) from one that is no number, which falls
  // through to "no such plan" below.
  if (!text_input(input, "plan_id")) return invalid("plan_id", "套餐 ID 不能为空");
  const auto period = text_input(input, "period");
  if (!period) return invalid("period", "套餐周期不能为空");
  if (std::find(periods().begin(), periods().end(), *period) == periods().end()) {
    return invalid("period", "套餐周期参数有误");
  }
  for (const auto& order : orders_) {
    // Allows one open order per account; a new one has to wait until the earlier one is paid or
    // cancelled.
    if (order.user_id == account.id && (order.status == 0 || order.status == 1)) {
      return fail("您有未付款或开通中的订单，请稍后再试或将其取消");
    }
  }
  const Plan* plan = plan_id ? find_plan(*plan_id) : nullptr;
  if (plan == nullptr) return fail("订阅计划不存在");
  const auto price = plan->prices.find(*period);
  if (price == plan->prices.end()) return fail("该订阅周期无法进行购买，请选择其它周期");
  // True while the account has a running plan. A plan without an expiry date, as a one-time
  // purchase leaves it, counts as running.
  const bool current = account.plan_id && (!account.expired_at || *account.expired_at > now_s());
  // A traffic reset makes sense only for the plan in use, so it needs a running plan with the same
  // id.
  if (*period == "reset_price" && (!current || *account.plan_id != plan->id)) {
    return fail("订阅已过期或无有效订阅，无法购买重置包");
  }
  // A hidden plan can still be bought by an account that already has it.
  if (plan->show == 0 && !(account.plan_id && *account.plan_id == plan->id)) return fail("该订阅已售罄，请更换其它订阅");
  if (plan->renew == 0 && account.plan_id && *account.plan_id == plan->id && *period != "reset_price") {
    return fail("该订阅无法续费，请更换其它订阅");
  }
  Order order;
  // Taken before the coupon checks, so a refused coupon leaves a gap in the ids.
  order.id = next_order_id_++;
  order.user_id = account.id;
  order.plan_id = plan->id;
  order.period = *period;
  // 4 is a traffic reset, 2 a renewal of the running plan, 3 a change from a running plan to
  // another, and 1 a first purchase or one after expiry. The demo account on plan 1 gets 2 for
  // plan 1 and 3 for plan 2.
  order.type = *period == "reset_price" ? 4 : (current && *account.plan_id == plan->id ? 2 : (current ? 3 : 1));
  order.total_amount = price->second;
  if (const auto code = text_input(input, "coupon_code")) {
    const Coupon* coupon = nullptr;
    for (const auto& candidate : coupons()) {
      if (candidate.code == *code) coupon = &candidate;
    }
    if (coupon == nullptr) return fail("优惠券无效");
    if (coupon->limit_use && *coupon->limit_use <= 0) return fail("优惠券已无可用次数");
    const std::int64_t now = now_s();
    if (now < now + coupon->started_offset) return fail("优惠券还未到可用时间");
    if (now > now + coupon->ended_offset) return fail("优惠券已过期");
    if (coupon->limit_plan_ids &&
        std::find(coupon->limit_plan_ids->begin(), coupon->limit_plan_ids->end(), std::to_string(plan->id)) ==
            coupon->limit_plan_ids->end()) {
      return fail("该订阅无法使用此优惠码");
    }
    // A fixed amount is capped at the price so the total cannot go below zero: 500 off a 500-cent
    // reset leaves 0. A percentage is rounded down to whole cents: 10 percent of 1500 is 150.
    const std::int64_t discount =
        coupon->type == 1 ? std::min(coupon->value, order.total_amount) : order.total_amount * coupon->value / 100;
    order.coupon_id = coupon->id;
    order.discount_amount = discount;
    order.total_amount -= discount;
  }
  // Balance is taken when the order is saved, not when it is paid, and order_cancel gives it back.
  // With a balance of 1234 and 1350 to pay, all 1234 is used and 116 stays due.
  if (account.balance > 0 && order.total_amount > 0) {
    const std::int64_t used = std::min(account.balance, order.total_amount);
    account.balance -= used;
    order.balance_amount = used;
    order.total_amount -= used;
  }
  order.created_at = now_s();
  order.updated_at = order.created_at;
  // The time in seconds followed by ten random digits, so two orders saved in the same second
  // still differ.
  order.trade_no = std::to_string(order.created_at) + random_text(10, "0123456789");
  orders_.push_back(order);
  return ok(order.trade_no);
}

// Marks an order as paid and gives its account what was bought. The caller must hold mutex_ and
// have checked that the status is 0, because a second call would add the time again.
void PanelState::apply_paid_order(Order& order) {
  order.status = 3;
  order.paid_at = now_s();
  order.updated_at = *order.paid_at;
  for (auto& account : accounts_) {
    if (account.id != order.user_id) continue;
    const Plan* plan = find_plan(order.plan_id);
    // A reset pack clears the used traffic and leaves plan, allowance and expiry alone.
    if (order.period == "reset_price") {
      account.u = 0;
      account.d = 0;
      return;
    }
    account.plan_id = order.plan_id;
    if (plan != nullptr) account.transfer_enable = plan->transfer_gb * gib;
    if (order.period == "onetime_price") {
      // A one-time plan does not run out by date, so an earlier expiry is removed.
      account.expired_at.reset();
    } else {
      // Time left is kept: with 30 days to go, a month brings the expiry to 60 days from now. A
      // lapsed or missing expiry starts from now.
      const std::int64_t from = account.expired_at && *account.expired_at > now_s() ? *account.expired_at : now_s();
      account.expired_at = from + period_days(order.period) * 86400;
    }
  }
}

// Starts payment of the account's own unpaid order. The order stays at status 0 until the payment
// page is posted, so checkout can be repeated with another method, which replaces the fee.
Answer PanelState::order_checkout(Account& account, const Input& input, const Request& request) {
  const auto trade_no = text_input(input, "trade_no");
  Order* order = nullptr;
  for (auto& candidate : orders_) {
    if (trade_no && candidate.trade_no == *trade_no && candidate.user_id == account.id && candidate.status == 0) {
      order = &candidate;
    }
  }
  if (order == nullptr) return fail("订单不存在或已支付");
  // Balance or coupon covered everything, so the order is settled here. No method is needed, and
  // type -1 tells the client there is no page to open.
  if (order->total_amount <= 0) {
    apply_paid_order(*order);
    return {200, ojson{{"type", -1}, {"data", true}}.dump()};
  }
  const auto method = int_input(input, "method");
  const PaymentMethod* chosen = nullptr;
  for (const auto& candidate : payment_method_list()) {
    if (method && candidate.id == *method) chosen = &candidate;
  }
  if (chosen == nullptr) return fail("支付方式不可用");
  order->payment_id = chosen->id;
  std::int64_t fee = chosen->fee_fixed.value_or(0);
  // The percentage is turned into hundredths of a percent for integer arithmetic. For 1500 cents
  // with method 3: 1500 * 150 / 10000 gives 22, rounded down, plus the fixed 30 makes 52.
  if (chosen->fee_percent) fee += order->total_amount * static_cast<std::int64_t>(std::stod(*chosen->fee_percent) * 100) / 10000;
  // Kept apart from total_amount, which does not change; a fee of zero is stored as absent and
  // sent as null.
  order->handling_amount = fee == 0 ? std::optional<std::int64_t>{} : fee;
  const std::string page = request.base_url + "/pay/" + order->trade_no;
  const int type = chosen->payment == "AlipayF2F" ? 0 : 1;
  // "type" stands beside "data", so ok() cannot be used. "data" is the payment page's address for
  // both types.
  return {200, ojson{{"type", type}, {"data", page}}.dump()};
}

Answer PanelState::order_cancel(Account& account, const Input& input) {
  const auto trade_no = text_input(input, "trade_no");
  if (!trade_no) return fail("参数错误");
  for (auto& order : orders_) {
    if (order.trade_no != *trade_no || order.user_id != account.id) continue;
    // Only an unpaid order can be cancelled, which also keeps the balance from being given back
    // twice.
    if (order.status != 0) return fail("只可以取消待支付订单");
    order.status = 2;
    order.updated_at = now_s();
    // Returns the part that order_save took from the balance.
    if (order.balance_amount) account.balance += *order.balance_amount;
    return ok(true);
  }
  return fail("订单不存在");
}

// Lets the client poll for payment: "data" is the bare status number, which becomes 3 once the
// order is paid.
Answer PanelState::order_check(const Account& account, const Input& input) {
  const auto trade_no = text_input(input, "trade_no");
  for (const auto& order : orders_) {
    if (trade_no && order.trade_no == *trade_no && order.user_id == account.id) return ok(order.status);
  }
  return fail("订单不存在");
}

Answer PanelState::payment_methods() {
  ojson list = ojson::array();
  for (const auto& method : payment_method_list()) {
    ojson item;
    item["id"] = method.id;
    item["name"] = method.name;
    item["payment"] = method.payment;
    item["icon"] = nullptr;
    item["handling_fee_fixed"] = method.fee_fixed ? ojson(*method.fee_fixed) : ojson(nullptr);
    item["handling_fee_percent"] = method.fee_percent ? ojson(*method.fee_percent) : ojson(nullptr);
    list.push_back(std::move(item));
  }
  return ok(std::move(list));
}

Answer PanelState::traffic_log(const Account& account) {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  gmtime_r(&now, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  // Midnight UTC today, the time stamp of the first row; each further row lies 86400 seconds
  // earlier.
  const std::time_t midnight = timegm(&today);
  ojson list = ojson::array();
  if (!account.plan_id) return ok(std::move(list));
  // Stays within the current month and stops at five rows: on the 3rd there are three, from the
  // 5th on five.
  for (int day = 0; day < today.tm_mday && day < 5; ++day) {
    ojson row;
    // Made-up but repeatable figures: day 0 has 37 MiB up and 512 MiB down, day 1 has 48 and 609.
    // They are not tied to the account's `u` and `d`.
    row["u"] = (37 + day * 11) * 1024LL * 1024;
    row["d"] = (512 + day * 97) * 1024LL * 1024;
    row["record_at"] = static_cast<std::int64_t>(midnight) - day * 86400;
    row["user_id"] = account.id;
    row["server_rate"] = day % 2 == 0 ? "1.00" : "1.50";
    list.push_back(std::move(row));
  }
  return ok(std::move(list));
}

// Returns one page of notices, or with the fork a single one by id. Dates are counted back from
// now, so the notices keep their age however late the program runs.
Answer PanelState::notice_fetch(const Input& input) {
  const std::int64_t now = now_s();
  auto notice_json = [now](const Notice& notice) {
    ojson item;
    item["id"] = notice.id;
    item["title"] = notice.title;
    item["content"] = notice.content;
    item["show"] = 1;
    item["img_url"] = notice.img_url ? ojson(*notice.img_url) : ojson(nullptr);
    item["tags"] = notice.tags ? ojson(*notice.tags) : ojson(nullptr);
    item["created_at"] = now - notice.age_days * 86400;
    item["updated_at"] = now - notice.age_days * 86400;
    return item;
  };
  if (options_.fork) {
    if (const auto id = int_input(input, "id")) {
      for (const auto& notice : notices()) {
        if (notice.id == *id) return ok(notice_json(notice));
      }
      return message(404, "Notice not found");
    }
  }
  std::int64_t page_size = 5;
  // The fork lets the client choose 1 to 100 per page, and values outside are pulled to the
  // nearest limit. The stock panel ignores the field and stays at 5.
  if (options_.fork) page_size = std::clamp<std::int64_t>(int_input(input, "pageSize").value_or(5), 1, 100);
  const std::int64_t current = std::max<std::int64_t>(1, int_input(input, "current").value_or(1));
  ojson list = ojson::array();
  const auto& all = notices();
  // Pages count from 1: page 2 at size 5 gives entries 5 and 6 of the seven. A page past the end
  // gives an empty list.
  for (std::int64_t i = (current - 1) * page_size; i < current * page_size && i < static_cast<std::int64_t>(all.size()); ++i) {
    list.push_back(notice_json(all[static_cast<std::size_t>(i)]));
  }
  // "total" counts all notices, not those on this page, so the client can tell whether more
  // follow.
  return {200, ojson{{"data", list}, {"total", all.size()}}.dump()};
}

Answer PanelState::invite_fetch(const Account& account) {
  ojson codes = ojson::array();
  int id = 1;
  for (const auto& [code, created] : account.invite_codes) {
    // Ids are just positions in this account's list, starting at 1.
    codes.push_back(ojson{{"id", id++},
                          {"user_id", account.id},
                          {"code", code},
                          {"status", 0},
                          {"pv", 4},
                          {"created_at", created},
                          {"updated_at", created}});
  }
  // An array without names, so the client depends on the positions. The demo account gives 3,
  // 3600, 350, 10 and 500.
  ojson stat = ojson::array({account.invited_users, account.invited_users * 1200, 350, 10, account.commission_balance});
  return ok(ojson{{"codes", codes}, {"stat", stat}});
}

Answer PanelState::invite_save(Account& account) {
  // Five codes at most; the demo account starts with one and can add four.
  if (account.invite_codes.size() >= 5) return fail("已达到创建数量上限");
  account.invite_codes.emplace_back(random_text(8, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), now_s());
  return ok(true);
}

// Lets the client test a coupon before ordering. Nothing is reserved or counted, and order_save
// repeats the checks itself.
Answer PanelState::coupon_check(const Account&, const Input& input) {
  const auto code = text_input(input, "code");
  if (!code) return fail("优惠券不能为空");
  const Coupon* coupon = nullptr;
  for (const auto& candidate : coupons()) {
    if (candidate.code == *code) coupon = &candidate;
  }
  if (coupon == nullptr) return fail("优惠券无效");
  if (coupon->limit_use && *coupon->limit_use <= 0) return fail("优惠券已无可用次数");
  if (coupon->started_offset > 0) return fail("优惠券还未到可用时间");
  if (coupon->ended_offset < 0) return fail("优惠券已过期");
  // Without a plan id the plan limit is not tested here; order_save still applies it. Ids are
  // compared as text, and text_input gives "2" for a JSON number 2 as well.
  if (const auto plan_id = text_input(input, "plan_id"); plan_id && coupon->limit_plan_ids) {
    if (std::find(coupon->limit_plan_ids->begin(), coupon->limit_plan_ids->end(), *plan_id) == coupon->limit_plan_ids->end()) {
      return fail("该订阅无法使用此优惠码");
    }
  }
  const std::int64_t now = now_s();
  ojson out;
  out["id"] = coupon->id;
  out["code"] = coupon->code;
  out["name"] = coupon->name;
  out["type"] = coupon->type;
  out["value"] = coupon->value;
  out["show"] = 1;
  out["limit_use"] = coupon->limit_use ? ojson(*coupon->limit_use) : ojson(nullptr);
  out["limit_use_with_user"] = nullptr;
  out["limit_plan_ids"] = coupon->limit_plan_ids ? ojson(*coupon->limit_plan_ids) : ojson(nullptr);
  out["limit_period"] = nullptr;
  out["started_at"] = now + coupon->started_offset;
  out["ended_at"] = now + coupon->ended_offset;
  out["created_at"] = 1700000000;
  out["updated_at"] = 1700000000;
  return ok(std::move(out));
}

// The maintained fork's answer: "data" is true, "type" and "value" sit beside it.
Answer PanelState::redeem_gift_card(Account& account, const Input& input) {
  // Its refusals are in English, unlike those of the other routes.
  const auto code = text_input(input, "giftcard");
  if (!code) return invalid("giftcard", "Giftcard cannot be empty");
  const GiftCard* card = nullptr;
  for (const auto& candidate : gift_cards()) {
    if (candidate.code == *code) card = &candidate;
  }
  if (card == nullptr) return fail("The gift card does not exist");
  if (card->expired) return fail("The gift card has expired");
  // The used cards are kept per account, so the same code still works for another account.
  if (account.used_gift_cards.contains(card->code)) return fail("The gift card has already been used by this user");
  account.used_gift_cards.insert(card->code);
  switch (card->type) {
    case 1: account.balance += card->value; break;
    case 2: {
      // Adds to the time that is left, or counts from now when the expiry has passed or is
      // missing: 30 days on an account with 10 left gives 40.
      const std::int64_t from = account.expired_at && *account.expired_at > now_s() ? *account.expired_at : now_s();
      account.expired_at = from + card->value * 86400;
      break;
    }
    case 3: account.transfer_enable += card->value * gib; break;
    // Type 4 and any type without a case of its own clear the used traffic.
    default: account.u = account.d = 0; break;
  }
  return {200, ojson{{"data", true}, {"type", card->type}, {"value", card->value}}.dump()};
}

// Serves the node list to a client that has only the subscription link, so the account is found by
// its token and no session is needed.
Answer PanelState::client_subscribe(const Request& request, const Input& input) {
  const auto token = text_input(input, "token");
  if (!token) return message(403, "token is null");
  const Account* account = nullptr;
  for (const auto& candidate : accounts_) {
    if (candidate.token == *token) account = &candidate;
  }
  if (account == nullptr) return message(403, "token is error");
  // Used-up traffic is not considered, only a ban, a missing allowance and the expiry date.
  const bool available = account->banned == 0 && account->transfer_enable != 0 &&
                         (!account->expired_at || *account->expired_at > now_s());
  // Not an error status: the client gets a 200 with an empty body and has to cope with a
  // subscription without nodes.
  if (!available) return {200, "", "text/html; charset=UTF-8"};
  // An explicit "flag" decides the format, else the User-Agent does. Lower-casing below lets
  // "Clash" and "clash" match alike.
  std::string flag = text_input(input, "flag").value_or(request.headers.contains("user-agent") ? request.headers.at("user-agent") : "");
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (flag.find("meta") != std::string::npos || flag.find("clash") != std::string::npos) {
    std::string host = request.base_url.substr(request.base_url.find("://") + 3);
    host = host.substr(0, host.rfind(':'));
    Answer answer{200, subscription_yaml(nodes_, account->uuid, app_name, host), "text/html; charset=UTF-8"};
    // The traffic figures travel in this header because the body holds only the configuration.
    // "expire=" stays empty for an account without an expiry date.
    answer.headers.emplace_back("subscription-userinfo",
                                "upload=" + std::to_string(account->u) + "; download=" + std::to_string(account->d) +
                                    "; total=" + std::to_string(account->transfer_enable) + "; expire=" +
                                    (account->expired_at ? std::to_string(*account->expired_at) : std::string{}));
    answer.headers.emplace_back("profile-update-interval", "24");
    answer.headers.emplace_back("content-disposition", "attachment;filename*=UTF-8''Pelio%20Demo");
    return answer;
  }
  // Clients that are not recognised get the nodes as a Base64 list of links.
  return {200, subscription_links_base64(nodes_, account->uuid), "text/html; charset=UTF-8"};
}

// Shows an order and, on POST, pays it. It is reached without handle(), so it takes the lock
// itself, and it asks for no session: the trade number is enough, as a browser opens the page.
Answer PanelState::payment_page(const Request& request, const std::string& trade_no) {
  std::lock_guard lock(mutex_);
  Order* order = nullptr;
  for (auto& candidate : orders_) {
    if (candidate.trade_no == trade_no) order = &candidate;
  }
  if (order == nullptr) return html_error(404, "Not Found", false);
  // The status check makes a repeated POST harmless, and a cancelled order cannot be paid. The
  // page below then shows the new state.
  if (request.method == "POST" && order->status == 0) apply_paid_order(*order);
  const std::string state = order->status == 0 ? "待支付" : order->status == 2 ? "已取消" : "已支付";
  std::string page = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>支付订单</title></head><body>";
  // Cents are written as yuan with two digits: 116 gives "1.16", and 1205 gets the extra zero for
  // "12.05".
  page += "<h1>订单 " + trade_no + "</h1><p>金额：" + std::to_string(order->total_amount / 100) + "." +
          (order->total_amount % 100 < 10 ? "0" : "") + std::to_string(order->total_amount % 100) + " 元</p>";
  page += "<p id=\"status\">" + state + "</p>";
  if (order->status == 0) page += "<form method=\"post\"><button type=\"submit\">确认支付</button></form>";
  page += "</body></html>\n";
  return {200, page, "text/html; charset=UTF-8"};
}

// Does not look at the age, so a code past its 300 seconds is still returned. It is gone once a
// registration or password reset has used it.
std::optional<std::string> PanelState::last_email_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = email_codes_.find(email);
  if (it == email_codes_.end()) return std::nullopt;
  return it->second.code;
}

// Replaces both counters, it does not add to them. False means there is no such account.
bool PanelState::set_used_traffic(const std::string& email, std::int64_t upload, std::int64_t download) {
  std::lock_guard lock(mutex_);
  Account* account = find_account(email);
  if (account == nullptr) return false;
  account->u = upload;
  account->d = download;
  return true;
}

DemoAccount PanelState::demo_account() const {
  std::lock_guard lock(mutex_);
  // The constructor adds the demo account first and later ones go to the end. The password is the
  // current one, so it follows a reset through forget().
  return {accounts_.front().email, accounts_.front().password};
}

// Lists each account held, the demo one and those registered since included.
std::vector<DemoAccount> PanelState::accounts() const {
  std::lock_guard lock(mutex_);
  std::vector<DemoAccount> out;
  for (const auto& account : accounts_) out.push_back({account.email, account.password});
  return out;
}

// Clears the sessions but not the password or the subscription token, so the client can log in
// again and its subscription link keeps working.
bool PanelState::end_sessions(const std::string& email) {
  std::lock_guard lock(mutex_);
  Account* account = find_account(email);
  if (account == nullptr) return false;
  account->sessions.clear();
  return true;
}

std::optional<int> PanelState::order_status(const std::string& trade_no) const {
  std::lock_guard lock(mutex_);
  for (const auto& order : orders_) {
    if (order.trade_no == trade_no) return order.status;
  }
  return std::nullopt;
}

// Needs no lock, because nodes_ is filled in the constructor and only read afterwards.
std::vector<Node> PanelState::nodes() const { return nodes_; }

}  // namespace pelio::panel_double
