// The tray under a virtual X server with a session bus of its own. Closing the main window with
// and without a tray to hide in: where no status-notifier host runs (stock GNOME), closing ends
// the program, with the core's system proxy cleared; where one runs, the window hides to the tray
// and the program, the system proxy with it, stays on. The page learns which it is and can quit.
// The icon as a host sees it on the bus: one item with the properties hosts read, whose clicks
// and menu come to the program; it registers again with a watcher that starts anew; started for
// the tray where no host shows it, the window opens all the same.

#include <fstream>
#include <sstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/tray_host_stand_in.h"
#include "desktop/x_display.h"
#include "kit/temp_data_home.h"
#include "pelio/build_settings.h"
#include "shell/desktop/desktop_app.h"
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

json window_state(TestControl& control) {
  const auto text = control.window_state();
  EXPECT_TRUE(text) << control.last_error();
  return text ? json::parse(*text) : json::object();
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The built-in icon at one side as a host draws it from the item's pixmap: ARGB32, network byte
// order, row by row.
std::vector<int> expected_pixmap(int side) {
  const auto png = desktop::tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(gdk_pixbuf_loader_get_pixbuf(loader), side, side, GDK_INTERP_HYPER);
  g_object_unref(loader);
  std::vector<int> argb;
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const guchar* p = pixels + y * gdk_pixbuf_get_rowstride(scaled) + x * 4;
      argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  g_object_unref(scaled);
  return argb;
}

// The menu entry of the host's menu with this label.
std::optional<int> entry_id(const json& menu, const std::string& label) {
  for (const auto& entry : menu) {
    if (entry["label"] == label) return entry["id"].get<int>();
  }
  return std::nullopt;
}

TEST(TrayHost, TheHostSeesOneItemWhoseClicksAndMenuComeToTheProgramOverTheBus) {
  TempDir dir;
  PelioHome home{dir.path()};
  TrayHostStandIn tray;
  ASSERT_TRUE(tray.owned());
  TestControl control(home);
  PelioProcess pelio(home, dir.path() / "pelio.log");
  ASSERT_TRUE(answers(control, pelio));

  // One item: one registration, one name of the item's form, one object with the interface.
  ASSERT_TRUE(eventually([&] { return tray.items().size() == 1; })) << pelio.output();
  EXPECT_EQ(tray.items()[0].path, "/StatusNotifierItem");
  EXPECT_EQ(tray.item_names_on_bus(), std::vector<std::string>{tray.items()[0].service});
  const auto objects = tray.item_objects_of_owner();
  ASSERT_TRUE(objects) << tray.last_error();
  EXPECT_EQ(*objects, std::vector<std::string>{"/StatusNotifierItem"});

  // What hosts read to draw it.
  const auto properties = tray.item_properties();
  ASSERT_TRUE(properties) << tray.last_error();
  const json& p = *properties;
  const std::string tooltip = build_settings::tray_tooltip_text.assemble();
  EXPECT_EQ(p["Category"], "ApplicationStatus");
  EXPECT_EQ(p["Status"], "Active");
  EXPECT_EQ(p["Title"], tooltip);
  EXPECT_EQ(p["ToolTip"][2], tooltip);
  EXPECT_EQ(p["ItemIsMenu"], false);
  EXPECT_TRUE(p["Id"].get<std::string>().starts_with("com.tesk.Pelio.i")) << p["Id"];
  EXPECT_TRUE(p["Id"].get<std::string>().ends_with("-main")) << p["Id"];
  EXPECT_NE(p["WindowId"], 0) << "the shown main window has an X window";
  // By name: the icon's file in the item's own theme folder, the built-in image byte for byte,
  // under a plain icon name.
  EXPECT_EQ(p["IconName"].get<std::string>().find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string::npos)
      << p["IconName"];
  const auto png = desktop::tray_icon_png();
  EXPECT_EQ(read_bytes(std::filesystem::path(p["IconThemePath"].get<std::string>()) /
                       (p["IconName"].get<std::string>() + ".png")),
            std::string(png.begin(), png.end()));
  // By pixels: the sizes panels draw, each the image at that size.
  std::vector<int> sides;
  for (const auto& pixmap : p["IconPixmap"]) {
    const int side = pixmap[0].get<int>();
    sides.push_back(side);
    EXPECT_EQ(pixmap[1], side);
    EXPECT_EQ(pixmap[2].get<std::vector<int>>(), expected_pixmap(side)) << side;
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  for (const char* none : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) EXPECT_EQ(p[none], "") << none;

  // A left click (Activate) shows and focuses the hidden window.
  ASSERT_TRUE(control.close_window()) << control.last_error();
  ASSERT_TRUE(eventually([&] { return window_state(control)["visible"] == false; }));
  ASSERT_TRUE(tray.click("Activate", 20, 790)) << tray.last_error();
  EXPECT_TRUE(eventually([&] {
    const json state = window_state(control);
    return state["visible"] == true && state["focused"] == true;
  })) << window_state(control).dump();

  // A middle click (SecondaryActivate) does nothing; a right click from a host that draws no menu
  // (ContextMenu) opens the program's own at the place the host names, the window still hidden.
  ASSERT_TRUE(control.close_window()) << control.last_error();
  ASSERT_TRUE(eventually([&] { return window_state(control)["visible"] == false; }));
  ASSERT_TRUE(tray.click("SecondaryActivate", 20, 790)) << tray.last_error();
  ASSERT_TRUE(tray.click("ContextMenu", 600, 300)) << tray.last_error();
  json popup;
  ASSERT_TRUE(eventually([&] {
    const auto text = control.tray_popup();
    if (!text) return false;
    popup = json::parse(*text);
    return popup["shown"] == true;
  })) << control.last_error();
  ASSERT_TRUE(control.settle()) << control.last_error();
  EXPECT_EQ(window_state(control)["visible"], false);
  EXPECT_EQ(popup["x"], 600) << popup.dump();
  EXPECT_EQ(popup["y"], 300) << popup.dump();
  ASSERT_EQ(popup["entries"].size(), 3u) << popup.dump();
  EXPECT_EQ(popup["entries"][0]["label"], "显示窗口");
  EXPECT_EQ(popup["entries"][1]["label"], "");
  EXPECT_EQ(popup["entries"][2]["label"], "退出");
  std::filesystem::create_directories(std::filesystem::path(PELIO_BINARY_DIR) / "artifacts");
  EXPECT_TRUE(control.screenshot(std::filesystem::path(PELIO_BINARY_DIR) / "artifacts" / "tray-popup-menu.png"))
      << control.last_error();
  // Its first entry, clicked as a user would, shows the window and closes the menu.
  const json& show = popup["entries"][0];
  ASSERT_TRUE(click_on_screen(show["x"].get<int>() + show["width"].get<int>() / 2,
                              show["y"].get<int>() + show["height"].get<int>() / 2));
  EXPECT_TRUE(eventually([&] { return window_state(control)["visible"] == true; })) << popup.dump();
  EXPECT_TRUE(eventually([&] { return json::parse(control.tray_popup().value_or("{}"))["shown"] == false; }));

  // The menu the host draws: its entries through the menu protocol.
  const auto menu = tray.menu();
  ASSERT_TRUE(menu) << tray.last_error();
  ASSERT_EQ(menu->size(), 3u) << menu->dump();
  EXPECT_EQ((*menu)[0]["label"], "显示窗口");
  EXPECT_EQ((*menu)[1]["type"], "separator");
  EXPECT_EQ((*menu)[2]["label"], "退出");
  for (const auto& entry : *menu) EXPECT_TRUE(entry["enabled"] == true && entry["visible"] == true) << entry.dump();
  ASSERT_TRUE(control.close_window()) << control.last_error();
  ASSERT_TRUE(eventually([&] { return window_state(control)["visible"] == false; }));
  ASSERT_TRUE(tray.menu_click(entry_id(*menu, "显示窗口").value_or(-1))) << tray.last_error();
  EXPECT_TRUE(eventually([&] { return window_state(control)["visible"] == true; }));
  ASSERT_TRUE(tray.menu_click(entry_id(*menu, "退出").value_or(-1), false)) << tray.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
  EXPECT_TRUE(logged(home, "Tray: Quit requested")) << pelio.output();
  // The item went with the program.
  EXPECT_TRUE(eventually([&] { return tray.items().empty(); }));
}

// A panel that restarts brings a new watcher: the item registers with it, once, and its clicks
// still reach the program.
TEST(TrayHost, TheItemRegistersAgainWithAWatcherThatStartsAnew) {
  TempDir dir;
  PelioHome home{dir.path()};
  std::optional<TrayHostStandIn> tray;
  tray.emplace();
  ASSERT_TRUE(tray->owned());
  TestControl control(home);
  PelioProcess pelio(home, dir.path() / "pelio.log");
  ASSERT_TRUE(answers(control, pelio));
  ASSERT_TRUE(eventually([&] { return tray->items().size() == 1; })) << pelio.output();

  tray.reset();
  tray.emplace();
  ASSERT_TRUE(tray->owned());
  ASSERT_TRUE(eventually([&] { return tray->items().size() == 1; })) << pelio.output();
  ASSERT_TRUE(control.settle()) << control.last_error();
  EXPECT_EQ(tray->items().size(), 1u);
  EXPECT_EQ(tray->item_names_on_bus().size(), 1u);

  ASSERT_TRUE(control.close_window()) << control.last_error();
  ASSERT_TRUE(eventually([&] { return window_state(control)["visible"] == false; }));
  ASSERT_TRUE(tray->click("Activate", 0, 0)) << tray->last_error();
  EXPECT_TRUE(eventually([&] { return window_state(control)["visible"] == true; }));
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

// Started for the tray (the log-on entry's "--minimized") where no host shows tray icons, the
// window opens all the same: hidden, nothing could bring it back.
TEST(TrayHost, StartedForTheTrayWithoutAHostTheWindowOpensAllTheSame) {
  for (const bool watcher : {false, true}) {
    SCOPED_TRACE(watcher ? "a watcher without host" : "no watcher");
    TempDir dir;
    PelioHome home{dir.path()};
    std::optional<TrayHostStandIn> tray;
    if (watcher) {
      tray.emplace(TrayHostStandIn::Reply::NoHost);
      ASSERT_TRUE(tray->owned());
    }
    TestControl control(home);
    PelioProcess pelio(home, dir.path() / "pelio.log", {"--minimized"});
    ASSERT_TRUE(answers(control, pelio));
    EXPECT_TRUE(eventually([&] {
      const json state = window_state(control);
      return state["visible"] == true && !state["first_mapped"].is_null();
    })) << window_state(control).dump();
    EXPECT_TRUE(logged(home, "Started minimized with no tray to hide in")) << pelio.output();
    ASSERT_TRUE(control.tray_menu("quit"));
    EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
  }
}

}  // namespace
}  // namespace pelio::test
