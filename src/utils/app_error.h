#pragma once
// The one error record of the client's commands. A failing command turns it into its text
// form (a compact JSON object) and the page receives that string as the rejection value.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelio {

enum class ErrorCategory : std::uint8_t { Core, Permission, Runtime, Network, Config, Mobile, Browser };

std::string_view category_text(ErrorCategory category);

class AppError {
 public:
  // Variant indexes; their order fixes the code and category tables.
  enum class Kind : std::uint8_t {
    CoreProcess, CoreBinaryNotFound, CoreDetail,
    PermissionText, PermissionSource, PermissionPlainA, PermissionPlainB,
    RuntimePlainA, RuntimePlainB, Message,
    NetworkText, NetworkSource, HttpRequest, ApiRequest, SessionExpired, NetworkPlainA,
    RemoteConfigUnavailable, NetworkPlainB,
    ConfigData, Validation, ConfigText,
    MobilePlainA, MobilePlainB,
    BrowserTextA, BrowserPlainA, BrowserTextB, BrowserTextC, BrowserPlainB,
  };
  static constexpr int kind_count = 28;

  // One constructor per variant, with the payload the variant carries. An "error object" is
  // kept as its display text, which is all anyone reads of it.
  static AppError core_process(std::string source);
  // `where` says where the core belongs (the details); empty gives none.
  static AppError core_binary_not_found(std::string where = {});
  static AppError core_detail(std::string a, std::string b);
  static AppError permission_text(std::string text);
  static AppError permission_source(std::string source);
  static AppError permission_plain_a();
  static AppError permission_plain_b();
  // The core's end before it answered, or its silence until the time-out; `details` says why
  // (the core's last error lines, the controller address), empty for none.
  static AppError runtime_plain_a(std::optional<int> exit_code = std::nullopt, std::string details = {});
  static AppError runtime_plain_b(std::string details = {});
  static AppError message(std::string text);
  // The general failure with a detail text for the page beside the message (empty: none).
  static AppError message(std::string text, std::string details);
  static AppError network_text(std::string text);
  static AppError network_source(std::string source);
  static AppError http_request(std::string source);
  static AppError api_request(std::string text);
  static AppError session_expired();
  static AppError network_plain_a();
  static AppError remote_config_unavailable(std::string source);
  static AppError network_plain_b();
  static AppError config_data(std::string text);
  static AppError validation(std::string field, std::string text);
  static AppError config_text(std::string text);
  static AppError mobile_plain_a();
  static AppError mobile_plain_b();
  static AppError browser_text_a(std::string text);
  static AppError browser_plain_a();
  static AppError browser_text_b(std::string text);
  static AppError browser_text_c(std::string text);
  static AppError browser_plain_b();

  Kind kind() const { return kind_; }
  std::uint16_t code_number() const;
  std::string code() const;  // "E3003"
  ErrorCategory category() const;
  std::string message_text() const;  // the display text
  std::optional<std::string> details() const;

  // The text form: {"code","category","message","details","timestamp"}, compact, the time
  // stamp read from the wall clock now.
  std::string into_error_text() const;
  std::string into_error_text_at(std::int64_t unix_millis) const;

  // The payload as constructed, for callers that need the carried texts themselves.
  const std::string& first() const { return a_; }
  const std::string& second() const { return b_; }

 private:
  AppError(Kind kind, std::string a = {}, std::string b = {}) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_;
  std::string b_;
};

template <typename T>
using Result = std::expected<T, AppError>;

// Result of an internal operation whose error side is a text.
template <typename T>
using TextResult = std::expected<T, std::string>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

}  // namespace pelio
