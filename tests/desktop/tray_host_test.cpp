// Closing the main window with and without a tray to hide in, under a virtual X server with a
// session bus of its own: where no status-notifier host runs (stock GNOME), closing ends the
// program, with the core's system proxy cleared; where one runs, the window hides to the tray and
// the program, the system proxy with it, stays on. The page learns which it is and can quit.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/tray_host_stand_in.h"
#include "kit/temp_data_home.h"
#include "utils/logger.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The system proxy's mode as GLib's keyfile store holds it under `config_home` ("" when unset).
std::string system_proxy_mode(const PelioHome& home) {
  std::ifstream in(home.config_home() / "glib-2.0" / "settings" / "keyfile");
  std::string line;
  bool in_proxy = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) in_proxy = line == "[system/proxy]";
    if (in_proxy && line.starts_with("mode=")) return line.substr(5);
  }
  return "";
}

// Whether any log file of the instance holds `text`.
bool logged(const PelioHome& home, const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir() / "logs", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto decoded = decode_log_line(line);
      if (decoded && decoded->find(text) != std::string::npos) return true;
    }
  }
  return false;
}

json invoke_command(TestControl& control, const std::string& cmd) {
  const auto text = control.call_async("try { return { ok: await window.__PELIO_IPC__.invoke('" + cmd +
                                       "') }; } catch (e) { return { error: String(e) }; }");
  EXPECT_TRUE(text) << control.last_error();
  return text ? json::parse(*text) : json(nullptr);
}

struct CloseCase {
  const char* name;
  enum class Watcher { None, WithoutHost, AnsweringText, WithHost } watcher;
  // How the program is ended once the window was closed (when it still runs).
  const char* close_action;
};

TEST(TrayHost, ClosingTheWindowHidesItToATrayOrEndsTheProgramWithTheSystemProxyCleared) {
  const CloseCase cases[] = {
      {"no watcher", CloseCase::Watcher::None, "quit"},
      {"a watcher without host", CloseCase::Watcher::WithoutHost, "quit"},
      {"a watcher answering a text for the flag", CloseCase::Watcher::AnsweringText, "quit"},
      {"a tray host", CloseCase::Watcher::WithHost, "hide"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PelioHome home{dir.path()};
    std::optional<TrayHostStandIn> tray;
    if (c.watcher != CloseCase::Watcher::None) {
      tray.emplace(c.watcher == CloseCase::Watcher::WithHost      ? TrayHostStandIn::Reply::Host
                   : c.watcher == CloseCase::Watcher::WithoutHost ? TrayHostStandIn::Reply::NoHost
                                                                  : TrayHostStandIn::Reply::Text);
      ASSERT_TRUE(tray->owned());
    }
    TestControl control(home);
    // The system proxy goes to a real settings store in the test's folder.
    PelioProcess pelio(home, dir.path() / "pelio.log", {}, {{"GSETTINGS_BACKEND", "keyfile"}});
    ASSERT_TRUE(answers(control, pelio));

    EXPECT_EQ(invoke_command(control, "get_window_close_action"), (json{{"ok", c.close_action}}));
    ASSERT_EQ(invoke_command(control, "enable_system_proxy"), (json{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return system_proxy_mode(home) == "'manual'"; })) << system_proxy_mode(home);

    ASSERT_TRUE(control.close_window()) << control.last_error();
    if (std::string(c.close_action) == "quit") {
      EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
      EXPECT_TRUE(logged(home, "Main window closed with no tray to hide in: quitting")) << pelio.output();
    } else {
      // Hidden to the tray, whose host shows the program's item; everything stays on.
      EXPECT_TRUE(eventually([&] {
        const auto state = control.window_state();
        return state && json::parse(*state)["visible"] == false;
      }));
      ASSERT_TRUE(control.settle()) << control.last_error();
      EXPECT_TRUE(pelio.running());
      EXPECT_EQ(system_proxy_mode(home), "'manual'");
      EXPECT_EQ(tray->items().size(), 1u);
      // The page's Quit ends it as the tray's does (its answer may not outrun the exit).
      control.call_async("window.__PELIO_IPC__.invoke('quit_app'); return true;");
      EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
      EXPECT_TRUE(logged(home, "Quit requested by the window")) << pelio.output();
    }
    EXPECT_NE(system_proxy_mode(home), "'manual'") << "the system proxy still points at the ended program";
  }
}

}  // namespace
}  // namespace pelio::test
