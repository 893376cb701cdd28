/*
 * Builds the error values and turns them into what the page shows. Each factory stores a kind with
 * up to two texts, and what those texts mean depends on the kind. Code and category come from a
 * table indexed by the kind, while message and details are worked out by two switches over it. The
 * JSON text form gathers all of these and adds a time stamp.
 */
#include "utils/app_error.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

namespace pelio {
namespace {

struct KindInfo {
  std::uint16_t code;
  ErrorCategory category;
};

// Indexed by the numeric value of AppError::Kind, so the rows must stay in the order of that enum.
// Message, for example, has index 9 and so gets 3003 and Runtime. A new kind needs a row at its
// own position and a higher kind_count; a row left out at the end would be zero-filled without a
// compile error and read as code 0, Core.
constexpr std::array<KindInfo, AppError::kind_count> kinds{{
    {1001, ErrorCategory::Core},       {1002, ErrorCategory::Core},       {1003, ErrorCategory::Core},
    {2001, ErrorCategory::Permission}, {2002, ErrorCategory::Permission}, {2003, ErrorCategory::Permission},
    {2004, ErrorCategory::Permission}, {3001, ErrorCategory::Runtime},    {3002, ErrorCategory::Runtime},
    {3003, ErrorCategory::Runtime},    {4001, ErrorCategory::Network},    {4002, ErrorCategory::Network},
    {4003, ErrorCategory::Network},    {4004, ErrorCategory::Network},    {4005, ErrorCategory::Network},
    {4006, ErrorCategory::Network},    {4007, ErrorCategory::Network},    {4008, ErrorCategory::Network},
    {5001, ErrorCategory::Config},     {5002, ErrorCategory::Config},     {5003, ErrorCategory::Config},
    {6001, ErrorCategory::Mobile},     {6002, ErrorCategory::Mobile},     {7001, ErrorCategory::Browser},
    {7002, ErrorCategory::Browser},    {7003, ErrorCategory::Browser},    {7004, ErrorCategory::Browser},
    {7005, ErrorCategory::Browser},
}};

// Indexed by ErrorCategory, in the order of its enumerators. These words go into the "category"
// field of the JSON record.
constexpr std::array<std::string_view, 7> category_texts{"core",   "permission", "runtime", "network",
                                                         "config", "mobile",     "browser"};

// Wall-clock milliseconds since the Unix epoch. The value can jump when the system time is
// changed, so it dates a record but does not measure durations.
std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view category_text(ErrorCategory category) {
  return category_texts[static_cast<std::size_t>(category)];
}

using K = AppError::Kind;
AppError AppError::core_process(std::string source) { return {K::CoreProcess, std::move(source)}; }
AppError AppError::core_binary_not_found(std::string where) { return {K::CoreBinaryNotFound, std::move(where)}; }
AppError AppError::core_detail(std::string a, std::string b) { return {K::CoreDetail, std::move(a), std::move(b)}; }
AppError AppError::permission_text(std::string text) { return {K::PermissionText, std::move(text)}; }
AppError AppError::permission_source(std::string source) { return {K::PermissionSource, std::move(source)}; }
AppError AppError::permission_plain_a() { return {K::PermissionPlainA}; }
AppError AppError::permission_plain_b() { return {K::PermissionPlainB}; }
AppError AppError::runtime_plain_a(std::optional<int> exit_code, std::string details) {
  // The exit code is kept as text, with an empty string for "no code known". A code of 0 becomes
  // "0", which is not empty, so it still shows up in the message.
  return {K::RuntimePlainA, exit_code ? std::to_string(*exit_code) : std::string{}, std::move(details)};
}
AppError AppError::runtime_plain_b(std::string details) { return {K::RuntimePlainB, {}, std::move(details)}; }
AppError AppError::message(std::string text) { return {K::Message, std::move(text)}; }
AppError AppError::message(std::string text, std::string details) {
  return {K::Message, std::move(text), std::move(details)};
}
AppError AppError::network_text(std::string text) { return {K::NetworkText, std::move(text)}; }
AppError AppError::network_source(std::string source) { return {K::NetworkSource, std::move(source)}; }
AppError AppError::http_request(std::string source) { return {K::HttpRequest, std::move(source)}; }
AppError AppError::api_request(std::string text) { return {K::ApiRequest, std::move(text)}; }
AppError AppError::session_expired() { return {K::SessionExpired}; }
AppError AppError::network_plain_a() { return {K::NetworkPlainA}; }
AppError AppError::remote_config_unavailable(std::string source) {
  return {K::RemoteConfigUnavailable, std::move(source)};
}
AppError AppError::network_plain_b() { return {K::NetworkPlainB}; }
AppError AppError::config_data(std::string text) { return {K::ConfigData, std::move(text)}; }
AppError AppError::validation(std::string field, std::string text) {
  return {K::Validation, std::move(field), std::move(text)};
}
AppError AppError::config_text(std::string text) { return {K::ConfigText, std::move(text)}; }
AppError AppError::mobile_plain_a() { return {K::MobilePlainA}; }
AppError AppError::mobile_plain_b() { return {K::MobilePlainB}; }
AppError AppError::browser_text_a(std::string text) { return {K::BrowserTextA, std::move(text)}; }
AppError AppError::browser_plain_a() { return {K::BrowserPlainA}; }
AppError AppError::browser_text_b(std::string text) { return {K::BrowserTextB, std::move(text)}; }
AppError AppError::browser_text_c(std::string text) { return {K::BrowserTextC, std::move(text)}; }
AppError AppError::browser_plain_b() { return {K::BrowserPlainB}; }

std::uint16_t AppError::code_number() const { return kinds[static_cast<std::size_t>(kind_)].code; }

// The number behind an "E", so a SessionExpired error, number 4005, gives "E4005".
std::string AppError::code() const { return "E" + std::to_string(code_number()); }

ErrorCategory AppError::category() const { return kinds[static_cast<std::size_t>(kind_)].category; }

// Kinds that carry a finished text return it as it is; the others put a fixed sentence in front of
// the payload or use the sentence alone. There is no default case, so a compiler that warns about
// unhandled enumerators can point out a kind added without a message.
std::string AppError::message_text() const {
  switch (kind_) {
    case K::CoreProcess: return "Failed to start core process: " + a_;
    // The expected location is left out here and appears in details() instead.
    case K::CoreBinaryNotFound: return "Core binary not found";
    case K::CoreDetail: return a_;
    case K::PermissionText: return a_;
    case K::PermissionSource: return "Permission error: " + a_;
    case K::PermissionPlainA: return "Permission denied";
    case K::PermissionPlainB: return "Administrator rights required";
    case K::RuntimePlainA:
      return a_.empty() ? "Core process exited unexpectedly" : "Core process exited with code " + a_;
    case K::RuntimePlainB: return "Core API did not become ready in time";
    case K::Message: return a_;
    case K::NetworkText: return "Proxy not found: " + a_;
    case K::NetworkSource: return "Network error: " + a_;
    case K::HttpRequest: return "HTTP request failed: " + a_;
    case K::ApiRequest: return a_;
    case K::SessionExpired: return "Session expired, please sign in again";
    case K::NetworkPlainA: return "Network unavailable";
    case K::RemoteConfigUnavailable: return "Remote configuration unavailable: " + a_;
    case K::NetworkPlainB: return "Request timed out";
    case K::ConfigData: return a_;
    // Field name first, so validation("port", "must be a number") reads "port: must be a number".
    case K::Validation: return a_ + ": " + b_;
    case K::ConfigText: return a_;
    case K::MobilePlainA: return "Not supported on this platform";
    case K::MobilePlainB: return "Mobile service unavailable";
    case K::BrowserTextA: return a_;
    case K::BrowserPlainA: return "Browser is not open";
    case K::BrowserTextB: return a_;
    case K::BrowserTextC: return a_;
    case K::BrowserPlainB: return "Browser proxy unavailable";
  }
  return a_;
}

// Picks the part of the payload that belongs beside the message. An absent value becomes null in
// the JSON record, whereas an empty string stays an empty string.
std::optional<std::string> AppError::details() const {
  switch (kind_) {
    // Returned even when empty, unlike the second text of the kinds below that turn an empty one
    // into no details.
    case K::CoreDetail: return b_;
    // The details are the bare field name, which lets a reader of the record tell the field
    // without parsing the message.
    case K::Validation: return a_;
    case K::CoreBinaryNotFound: return a_.empty() ? std::nullopt : std::optional<std::string>(a_);
    // For these three the second text is optional, and empty is how the factories say that none
    // was given.
    case K::RuntimePlainA:
    case K::RuntimePlainB:
    case K::Message: return b_.empty() ? std::nullopt : std::optional<std::string>(b_);
    // Variants that wrap an underlying error keep its own text as the details.
    case K::CoreProcess:
    case K::PermissionSource:
    case K::NetworkSource:
    case K::HttpRequest:
    case K::RemoteConfigUnavailable: return a_;
    default: return std::nullopt;
  }
}

std::string AppError::into_error_text_at(std::int64_t unix_millis) const {
  // Built before the try block so that the handler below still has it to return.
  const std::string msg = message_text();
  try {
    // The ordered variant writes the keys in the order they are inserted here; the plain json type
    // would sort them by name.
    nlohmann::ordered_json record;
    record["code"] = code();
    record["category"] = std::string(category_text(category()));
    record["message"] = msg;
    if (auto d = details()) {
      record["details"] = *d;
    } else {
      // The key is written in either case, so a reader finds "details" in each record, as a string
      // or as null.
      record["details"] = nullptr;
    }
    record["timestamp"] = unix_millis;
    // An indent of -1 gives the compact form on one line. The replace handler puts U+FFFD in place
    // of invalid UTF-8, which can come in with system or process texts; the default handler would
    // throw on it.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // If building the record fails, the caller gets the bare message, which is not JSON.
    return msg;
  }
}

std::string AppError::into_error_text() const { return into_error_text_at(now_millis()); }

}  // namespace pelio
