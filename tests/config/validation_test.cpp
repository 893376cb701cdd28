/*
 * Checks which settings values the validator turns down and what it reports for them. A table
 * pairs an edit of the default record with the expected error path and message, and one loop
 * applies the edit, validates the whole record and compares the two strings. Rows with an empty
 * path expect success. Since validation reports one error per call, rows that break several rules
 * at once also fix the order of the rules. A second test calls the section checks directly,
 * without a whole record around them.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings/validation.h"

namespace pelio {
namespace {

// One row of the table. The message is compared in full, including the offending value at its end,
// and is not looked at when the path is empty.
struct Rule {
  std::string name;
  // Edits the record in place. std::function lets lambdas of different types share one vector.
  std::function<void(UserSettings&)> change;
  std::string path;     // empty: the record passes
  std::string message;  // the carried message
};

// Every case starts from the default record, which passes all thirteen rules.
TEST(SettingsValidation, FirstFailingRule) {
  // Rows that break more than one rule pin down precedence: with both ports 0 the ports are also
  // equal, yet the error names proxy.mixed_port, so the zero check comes before the comparison.
  // Equal non-zero ports are reported under the bare section path "proxy", as neither field is
  // wrong alone.
  const std::vector<Rule> rules = {
      {"defaults pass", [](UserSettings&) {}, "", ""},
      // 1: language
      {"language case", [](UserSettings& s) { s.general.language = "zh-cn"; }, "general.language", "无效的语言: zh-cn"},
      {"language upper", [](UserSettings& s) { s.general.language = "ZH-CN"; }, "general.language", "无效的语言: ZH-CN"},
      {"language padded", [](UserSettings& s) { s.general.language = " en-US "; }, "general.language", "无效的语言:  en-US "},
      {"language empty", [](UserSettings& s) { s.general.language = ""; }, "general.language", "无效的语言: "},
      {"language en-GB", [](UserSettings& s) { s.general.language = "en-GB"; }, "general.language", "无效的语言: en-GB"},
      {"language ja-JP", [](UserSettings& s) { s.general.language = "ja-JP"; }, "", ""},
      {"language ko-KR", [](UserSettings& s) { s.general.language = "ko-KR"; }, "", ""},
      // 2: theme
      {"theme Dark", [](UserSettings& s) { s.general.theme_mode = "Dark"; }, "general.theme_mode", "无效的主题模式: Dark"},
      // 3: log level
      {"log level WARN", [](UserSettings& s) { s.general.log_level = "WARN"; }, "general.log_level", "无效的日志级别: WARN"},
      {"log level warning", [](UserSettings& s) { s.general.log_level = "warning"; }, "general.log_level",
       "无效的日志级别: warning"},
      // 4: retention
      {"retention 0", [](UserSettings& s) { s.general.log_retention_days = 0; }, "general.log_retention_days",
       "日志保留天数必须在 1-365 之间"},
      {"retention 366", [](UserSettings& s) { s.general.log_retention_days = 366; }, "general.log_retention_days",
       "日志保留天数必须在 1-365 之间"},
      {"retention bounds", [](UserSettings& s) { s.general.log_retention_days = 365; }, "", ""},
      // 5-7: ports
      {"mixed port 0", [](UserSettings& s) { s.proxy.mixed_port = 0; }, "proxy.mixed_port", "混合端口不能为 0"},
      {"both ports 0", [](UserSettings& s) { s.proxy.mixed_port = s.proxy.controller_port = 0; }, "proxy.mixed_port",
       "混合端口不能为 0"},
      {"controller port 0", [](UserSettings& s) { s.proxy.controller_port = 0; }, "proxy.controller_port", "控制器端口不能为 0"},
      {"same ports", [](UserSettings& s) { s.proxy.mixed_port = s.proxy.controller_port = 7890; }, "proxy",
       "混合端口与控制器端口不能相同"},
      {"extreme ports", [](UserSettings& s) { s.proxy.mixed_port = 1, s.proxy.controller_port = 65535; }, "", ""},
      // 8: proxy mode
      {"proxy mode", [](UserSettings& s) { s.proxy.mode = "Rule"; }, "proxy.mode", "无效的代理模式: Rule"},
      // 9-10: tun
      {"tun stack", [](UserSettings& s) { s.tun.stack = "lwip"; }, "tun.stack", "无效的 TUN 栈: lwip"},
      {"mtu 1279", [](UserSettings& s) { s.tun.mtu = 1279; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
      {"mtu 65536", [](UserSettings& s) { s.tun.mtu = 65536; }, "tun.mtu", "MTU 必须在 1280-65535 之间"},
      {"mtu bounds", [](UserSettings& s) { s.tun.mtu = 1280; }, "", ""},
      {"mtu top", [](UserSettings& s) { s.tun.mtu = 65535; }, "", ""},
      // 11-13: ui
      {"ui mode", [](UserSettings& s) { s.ui.mode = "expert"; }, "ui.mode", "无效的 UI 模式: expert"},
      {"column 0", [](UserSettings& s) { s.ui.proxy_layout_column = 0; }, "ui.proxy_layout_column", "代理页面列数必须在 1-8 之间"},
      {"column 9", [](UserSettings& s) { s.ui.proxy_layout_column = 9; }, "ui.proxy_layout_column", "代理页面列数必须在 1-8 之间"},
      {"column bounds", [](UserSettings& s) { s.ui.proxy_layout_column = 8; }, "", ""},
      {"notice top-center", [](UserSettings& s) { s.ui.notice_position = "top-center"; }, "ui.notice_position",
       "无效的通知位置: top-center"},
      {"notice Top-Left", [](UserSettings& s) { s.ui.notice_position = "Top-Left"; }, "ui.notice_position",
       "无效的通知位置: Top-Left"},
      // Order across and within sections.
      {"general before proxy", [](UserSettings& s) { s.general.language = "fr-FR", s.proxy.mode = "bad"; }, "general.language",
       "无效的语言: fr-FR"},
      {"ui mode before notice", [](UserSettings& s) { s.ui.mode = "x", s.ui.notice_position = "y"; }, "ui.mode", "无效的 UI 模式: x"},
      // What no rule looks at.
      {"unchecked fields",
       [](UserSettings& s) {
         // The row passes only while these fields go unchecked, so a new rule for empty lists,
         // empty strings or odd window numbers has to change it too.
         s.proxy.bypass_list.clear();
         s.tun.dns_hijack = {"", "anything"};
         s.tun.interface_name = "";
         s.ui.window_state = WindowState{0, 0, -5, 99999, true, true};
       },
       "", ""},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(rule.name);
    // A fresh record for each row keeps one edit from leaking into the next.
    UserSettings settings = default_user_settings();
    rule.change(settings);
    auto result = validate_user_settings(settings);
    if (rule.path.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result.has_value()) << result.error().message_text();
      continue;
    }
    // Leaves the test at once, because the lines below read an error that a success does not hold.
    ASSERT_FALSE(result.has_value());
    const AppError& error = result.error();
    EXPECT_EQ(error.code(), "E5002");
    EXPECT_EQ(error.first(), rule.path);
    EXPECT_EQ(error.second(), rule.message);
  }
}

// The section checks keep the section name in their paths, so an error reads the same whether it
// came from one section or from the whole record.
TEST(SettingsValidation, SectionChecksStandAlone) {
  GeneralSettings general;
  general.theme_mode = "dim";
  EXPECT_EQ(validate_general_settings(general).error().first(), "general.theme_mode");
  ProxySettings proxy;
  // Copying the default mixed port, which is not 0, makes the equality rule fire and not the zero
  // rule.
  proxy.controller_port = proxy.mixed_port;
  EXPECT_EQ(validate_proxy_settings(proxy).error().first(), "proxy");
  TunSettings tun;
  // An empty value is rejected like an unknown one, and the message simply ends after the colon
  // and space.
  tun.stack = "";
  EXPECT_EQ(validate_tun_settings(tun).error().second(), "无效的 TUN 栈: ");
  UiSettings ui;
  EXPECT_TRUE(validate_ui_settings(ui).has_value());
}

}  // namespace
}  // namespace pelio
