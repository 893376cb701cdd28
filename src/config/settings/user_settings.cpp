#include "config/settings/user_settings.h"

#include <cstdlib>

#include "utils/utf8.h"

namespace pelio {

std::string default_language() {
  // A value that is not text at all counts as missing, whatever its first bytes are.
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return "en-US";
  const std::string_view value(lang);
  return check_utf8(value).has_value() && value.starts_with("zh") ? "zh-CN" : "en-US";
}

std::vector<std::string> default_bypass_list() {
  std::vector<std::string> list = {"localhost", "127.*", "10.*"};
  for (int octet = 16; octet <= 31; ++octet) list.push_back("172." + std::to_string(octet) + ".*");
  list.push_back("192.168.*");
  list.push_back("<local>");
  return list;
}

GeneralSettings default_general_settings() { return GeneralSettings{}; }
ProxySettings default_proxy_settings() { return ProxySettings{}; }
TunSettings default_tun_settings() { return TunSettings{}; }
UserSettings default_user_settings() { return UserSettings{}; }

}  // namespace pelio
