/*
 * Checks settings records against fixed word lists and number ranges without changing them. Each
 * section function tests its fields in turn and leaves at the first broken rule, so the order of
 * the checks decides which error is reported. Fields with no rule here, such as bypass_list,
 * dns_hijack and window_state, pass with any value. The default record passes, so a changed
 * default has to stay within these lists and ranges.
 */
#include "config/settings/validation.h"

#include <algorithm>
#include <initializer_list>

namespace pelio {
namespace {

// The match is exact and case-sensitive: "Rule" or an empty text fails where "rule" passes.
bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::unexpected<AppError> invalid(std::string path, std::string message) {
  return fail(AppError::validation(std::move(path), std::move(message)));
}

}  // namespace

Result<void> validate_general_settings(const GeneralSettings& s) {
  if (!one_of(s.language, {"zh-CN", "en-US", "ja-JP", "ko-KR"})) {
    return invalid("general.language", "无效的语言: " + s.language);
  }
  if (!one_of(s.theme_mode, {"light", "dark", "system"})) {
    return invalid("general.theme_mode", "无效的主题模式: " + s.theme_mode);
  }
  if (!one_of(s.log_level, {"trace", "debug", "info", "warn", "error"})) {
    return invalid("general.log_level", "无效的日志级别: " + s.log_level);
  }
  if (s.log_retention_days < 1 || s.log_retention_days > 365) {
    return invalid("general.log_retention_days", "日志保留天数必须在 1-365 之间");
  }
  return {};
}

Result<void> validate_proxy_settings(const ProxySettings& s) {
  if (s.mixed_port == 0) return invalid("proxy.mixed_port", "混合端口不能为 0");
  if (s.controller_port == 0) return invalid("proxy.controller_port", "控制器端口不能为 0");
  // Names the section because the clash belongs to both ports. Two zero ports never get here: they
  // are reported as proxy.mixed_port above.
  if (s.mixed_port == s.controller_port) return invalid("proxy", "混合端口与控制器端口不能相同");
  if (!one_of(s.mode, {"rule", "global", "direct"})) return invalid("proxy.mode", "无效的代理模式: " + s.mode);
  return {};
}

Result<void> validate_tun_settings(const TunSettings& s) {
  if (!one_of(s.stack, {"mixed", "gvisor", "system"})) return invalid("tun.stack", "无效的 TUN 栈: " + s.stack);
  if (s.mtu < 1280 || s.mtu > 65535) return invalid("tun.mtu", "MTU 必须在 1280-65535 之间");
  return {};
}

Result<void> validate_ui_settings(const UiSettings& s) {
  if (!one_of(s.mode, {"simple", "professional"})) return invalid("ui.mode", "无效的 UI 模式: " + s.mode);
  // Both ends are allowed: 1 and 8 pass, 0 and 9 fail.
  if (s.proxy_layout_column < 1 || s.proxy_layout_column > 8) {
    return invalid("ui.proxy_layout_column", "代理页面列数必须在 1-8 之间");
  }
  if (!one_of(s.notice_position, {"top-left", "top-right", "bottom-left", "bottom-right"})) {
    return invalid("ui.notice_position", "无效的通知位置: " + s.notice_position);
  }
  return {};
}

Result<void> validate_user_settings(const UserSettings& s) {
  if (auto r = validate_general_settings(s.general); !r) return r;
  if (auto r = validate_proxy_settings(s.proxy); !r) return r;
  if (auto r = validate_tun_settings(s.tun); !r) return r;
  return validate_ui_settings(s.ui);
}

}  // namespace pelio
