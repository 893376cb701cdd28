#include <algorithm>
#include <array>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/tray_host_stand_in.h"
#include "kit/answer_server.h"
#include "kit/child_process.h"
#include "kit/core_double_process.h"
#include "kit/http_client.h"
#include "kit/temp_data_home.h"
#include "panel_double.h"
#include "utils/logger.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path artifacts = std::filesystem::path(PELIO_BINARY_DIR) / "artifacts";

class Desktop : public InstanceTest {
 protected:
  // The desktop shows tray icons: closing the main window hides it there.
  void SetUp() override { ASSERT_TRUE(tray_host_.owned()); }

  // Starts an instance and waits until its page has the bridge.
  std::unique_ptr<PelioProcess> start(TestControl& control) {
    auto process = std::make_unique<PelioProcess>(home_, dir_.path() / ("pelio-" + std::to_string(++runs_) + ".log"));
    const auto ready = answers(control, *process);
    EXPECT_TRUE(ready);
    if (!ready) return nullptr;
    // Let the pages draw their first screen and finish their own start-up work (the window zoom
    // resizes the window); a page without a #root has nothing to wait for.
    run_js(control, R"JS(
      const root = document.getElementById('root');
      const settled = () => (!root || root.childElementCount > 0) &&
        document.getAnimations().every((a) => a.playState !== 'running');
      for (let i = 0; i < 100 && !settled(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
      return settled();)JS");
    return process;
  }

  json state(TestControl& control) {
    auto text = control.window_state();
    EXPECT_TRUE(text) << control.last_error();
    return text ? json::parse(*text) : json::object();
  }

  json run_js(TestControl& control, const std::string& body) {
    auto text = control.call_async(body);
    EXPECT_TRUE(text) << control.last_error();
    return text ? json::parse(*text) : json(nullptr);
  }

  // The page subscribes to window-visibility and keeps every payload it receives.
  void record_visibility(TestControl& control) {
    run_js(control, R"JS(
      window.__visibility = [];
      await window.__PELIO_IPC__.listen('window-visibility', (e) => window.__visibility.push(e.payload.visible));
      return true;)JS");
  }

  json visibility_seen(TestControl& control) {
    auto text = control.eval("JSON.stringify(window.__visibility)");
    return text ? json::parse(json::parse(*text).get<std::string>()) : json::array();
  }

  // Waits until the window is shown or hidden as `visible` says and the instance has handled all
  // the display reported, then checks the page's record: with repeats folded (focus changes add
  // reports equal to the last one) it reads `changes`, the last of which is the window's state.
  void expect_page_in_step(TestControl& control, bool visible, const std::vector<bool>& changes) {
    EXPECT_TRUE(eventually([&] { return state(control)["visible"] == visible; }));
    ASSERT_TRUE(control.settle()) << control.last_error();
    const json seen = visibility_seen(control);
    std::vector<bool> folded;
    for (const auto& v : seen) {
      if (folded.empty() || folded.back() != v.get<bool>()) folded.push_back(v.get<bool>());
    }
    EXPECT_EQ(folded, changes) << "reports " << seen.dump();
    EXPECT_EQ(state(control)["minimized"], false);
  }

  // The decoded messages of every log file of the instance, in file order.
  std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    for (const auto& entry : std::filesystem::directory_iterator(home_.data_dir() / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto decoded = decode_log_line(line);
        if (!decoded) continue;
        messages.push_back(json::parse(*decoded)["fields"]["message"].get<std::string>());
      }
    }
    return messages;
  }

  TrayHostStandIn tray_host_;
  int runs_ = 0;
};

// The red, green and blue of one pixel of a PNG file.
std::optional<std::array<int, 3>> pixel_at(const std::filesystem::path& png, int x, int y) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return std::nullopt;
  std::optional<std::array<int, 3>> rgb;
  if (x < gdk_pixbuf_get_width(image) && y < gdk_pixbuf_get_height(image)) {
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    rgb = std::array<int, 3>{p[0], p[1], p[2]};
  }
  g_object_unref(image);
  return rgb;
}

// Whether any pixel in the rectangle is bright (text drawn on the dark theme).
bool has_bright_pixel(const std::filesystem::path& png, int x0, int y0, int width, int height) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return false;
  bool found = false;
  const int channels = gdk_pixbuf_get_n_channels(image);
  for (int y = std::max(0, y0); !found && y < std::min(y0 + height, gdk_pixbuf_get_height(image)); ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
    for (int x = std::max(0, x0); x < std::min(x0 + width, gdk_pixbuf_get_width(image)); ++x) {
      const guchar* p = row + x * channels;
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
        found = true;
        break;
      }
    }
  }
  g_object_unref(image);
  return found;
}

std::ptrdiff_t position_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST_F(Desktop, PageCallsGetVersionThroughTheBridgeAndShowsIt) {
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);

  EXPECT_EQ(run_js(control, R"JS(
      const version = await window.__PELIO_IPC__.invoke('get_version');
      let shown = document.getElementById('pelio-test-version');
      if (!shown) {
        shown = document.createElement('div');
        shown.id = 'pelio-test-version';
        shown.style.cssText = 'position:fixed;right:24px;bottom:24px;padding:12px 20px;border-radius:10px;' +
          'background:#2563eb;color:#fff;font:600 22px sans-serif;z-index:2147483647';
        document.body.appendChild(shown);
      }
      shown.textContent = 'get_version: ' + version;
      return true;)JS"),
            json(true));
  auto shown = control.eval("document.getElementById('pelio-test-version').textContent");
  ASSERT_TRUE(shown) << control.last_error();
  EXPECT_EQ(*shown, "\"get_version: 1.2.0\"");

  const json window = state(control);
  EXPECT_EQ(window["visible"], true);
  EXPECT_GT(window["width"].get<int>(), 0);
  EXPECT_EQ(window["decorated"], false);
  EXPECT_EQ(window["title"], "Pelio");
  EXPECT_TRUE(window["uri"].get<std::string>().starts_with("pelio://localhost/"));

  // The screenshot is kept; it is taken again until the answer shows on the screen (the
  // badge's blue near the window's bottom right corner).
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "desktop-main-window.png";
  EXPECT_TRUE(eventually([&] {
    std::filesystem::remove(shot);
    if (!control.screenshot(shot)) return false;
    const json window = state(control);  // the pages may have resized it (their zoom)
    auto pixel = pixel_at(shot, window["x"].get<int>() + window["width"].get<int>() - 30,
                          window["y"].get<int>() + window["height"].get<int>() - 30);
    return pixel && (*pixel)[0] < 80 && (*pixel)[1] > 70 && (*pixel)[1] < 130 && (*pixel)[2] > 200;
  })) << control.last_error();

  // An unknown command and a refused plugin command answer as the framework would.
  EXPECT_EQ(run_js(control, R"JS(
      const out = [];
      for (const cmd of ['no_such_command', 'plugin:window|hide', 'plugin:os|platform']) {
        try { await window.__PELIO_IPC__.invoke(cmd, {}); out.push('ok'); } catch (e) { out.push(String(e)); }
      }
      return out;)JS"),
            json({"Command no_such_command not found", "Command plugin:window|hide not allowed by ACL",
                  "Command plugin:os|platform not allowed by ACL"}));

  // A page of another origin in the window gets neither the bridge nor its message channel.
  ASSERT_TRUE(control.eval("location.href = 'about:blank', true")) << control.last_error();
  EXPECT_TRUE(eventually([&] { return control.eval("location.href") == std::optional<std::string>("\"about:blank\""); }));
  EXPECT_EQ(control.eval("typeof window.__PELIO_IPC__ + ' ' + typeof (window.webkit && window.webkit.messageHandlers &&"
                         " window.webkit.messageHandlers.pelio)"),
            "\"undefined undefined\"");

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
}

TEST_F(Desktop, ShowsTheDesktopLayoutsFirstScreenWithThemedFormControls) {
  // The client finds the account panel's stand-in through its storage links, as a real client
  // finds its panel; the child inherits this process's environment.
  auto panel = panel_double::PanelDouble::start();
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_EQ(setenv("PELIO_OSS_LINKS", (*panel)->oss_links_env().c_str(), 1), 0);
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);

  // Start-up reaches the panel and ends on the sign-in screen; its heading is read from the page
  // the window shows, first in the language the page chose, then in English.
  const std::string read_heading = "(document.querySelector('[data-testid=form-title]') || {}).textContent || ''";
  std::optional<std::string> heading;
  EXPECT_TRUE(eventually(
      [&] {
        heading = control.eval(read_heading);
        return heading && *heading != "\"\"";
      },
      60s))
      << control.last_error() << "\n" << pelio->output();
  ASSERT_TRUE(heading);
  // The mark is gone once the reloaded page runs.
  ASSERT_TRUE(control.eval("window.__beforeReload = true, localStorage.setItem('Pelio-language', 'en'), location.reload(), true"))
      << control.last_error();
  EXPECT_TRUE(eventually(
      [&] {
        return control.eval("window.__beforeReload === undefined && document.readyState === 'complete' && " + read_heading) ==
               std::optional<std::string>("\"Welcome back\"");
      },
      60s))
      << control.last_error();
  EXPECT_FALSE((*panel)->journal_for("/" + (*panel)->api_path() + "/guest/comm/config").empty());

  // Nobody is signed in: the window's document came marked for its pre-rendered sign-in form,
  // which the sign-in screen takes over once it is up.
  EXPECT_EQ(control.eval("document.documentElement.getAttribute('data-first-screen')"),
            std::optional<std::string>("\"desktop\""));
  EXPECT_TRUE(eventually(
      [&] {
        return control.eval("!document.getElementById('first-screen') && "
                            "!!document.querySelector('#root [data-testid=email-input]')") ==
               std::optional<std::string>("true");
      },
      60s))
      << control.last_error();

  // Form controls take the theme's colours in this engine too (dark theme: light text on the
  // dark background), never the desktop's own widget colours.
  const json colours = run_js(control, R"JS(
    const probe = document.createElement('div');
    probe.innerHTML = '<select><option>x</option></select><input value="x"><button>x</button>';
    document.body.appendChild(probe);
    const style = (selector) => getComputedStyle(probe.querySelector(selector));
    const paint = document.createElement('div');
    paint.style.color = 'hsl(var(--foreground))';
    paint.style.backgroundColor = 'hsl(var(--background))';
    document.body.appendChild(paint);
    const theme = getComputedStyle(paint);
    const out = {
      theme: [theme.color, theme.backgroundColor],
      select: [style('select').color, style('select').backgroundColor],
      input: [style('input').color, style('input').backgroundColor],
      scheme: getComputedStyle(document.body).colorScheme,
    };
    probe.remove();
    paint.remove();
    return out;)JS");
  EXPECT_EQ(colours["select"], colours["theme"]) << colours.dump();
  EXPECT_EQ(colours["input"], colours["theme"]) << colours.dump();
  EXPECT_EQ(colours["scheme"], "dark") << colours.dump();

  // The screenshot is kept; it is taken again until the heading's light text shows.
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "desktop-window-first-screen.png";
  EXPECT_TRUE(eventually([&] {
    std::filesystem::remove(shot);
    if (!control.screenshot(shot)) return false;
    const json window = state(control);
    return has_bright_pixel(shot, window["x"].get<int>(), window["y"].get<int>(), window["width"].get<int>(),
                            window["height"].get<int>());
  })) << control.last_error();
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
}

// The launch benchmark's hooks: a test run may open another first page with a script run before
// the page's own; a page from elsewhere is refused and the window keeps its own.
TEST_F(Desktop, TestRunsOpenALoopbackStartPageWithAScriptBeforeItsOwn) {
  const auto page = dir_.path() / "one-form.html";
  std::ofstream(page) << "<!doctype html><form><input type=email data-testid=email-input></form>";
  struct Case {
    std::string start_page;
    std::string expected_protocol;
  };
  // The last one names the host [::1] behind a user part that looks like the loopback address;
  // every refused one stays on this machine were it taken.
  const Case cases[] = {
      {"http://127.0.0.1:1@[::1]:2/", "pelio:"},
      {"file://" + page.string(), "file:"},
      {"data:text/html,<input data-testid=email-input>", "pelio:"},
      {"https://127.0.0.1:1/", "pelio:"},
  };
  // The script marks the document while it is still loading, so it ran before any of the page's.
  ASSERT_EQ(setenv("PELIO_TEST_PAGE_SCRIPT", "window.__earlyMark = document.readyState;", 1), 0);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_page);
    ASSERT_EQ(setenv("PELIO_TEST_START_PAGE", c.start_page.c_str(), 1), 0);
    home_.root = dir_.path() / ("home-" + std::to_string(++run));
    PelioProcess pelio(home_, dir_.path() / ("start-page-" + std::to_string(run) + ".log"));
    TestControl control(home_);
    // The window holds "about:blank" until its first page commits.
    const std::string probe =
        "location.protocol !== 'about:' && document.readyState === 'complete' ? "
        "[location.protocol, window.__earlyMark] : null";
    std::optional<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = control.eval(probe);
          return seen && *seen != "null";
        },
        60s))
        << control.last_error() << "\n" << pelio.output();
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::parse(*seen), json::array({c.expected_protocol, "loading"}));
  }
  unsetenv("PELIO_TEST_START_PAGE");
  unsetenv("PELIO_TEST_PAGE_SCRIPT");
}

TEST_F(Desktop, SecondLaunchShowsTheRunningInstanceAndExits) {
  TestControl control(home_);
  auto first = start(control);
  ASSERT_TRUE(first);
  record_visibility(control);

  ASSERT_TRUE(control.close_window());
  expect_page_in_step(control, false, {false});

  PelioProcess second(home_, dir_.path() / "second.log");
  EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  // The window sends no report of its own here; the focus it gets does.
  expect_page_in_step(control, true, {false, true});
  EXPECT_TRUE(first->running());

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(first->wait_exit(60s), 0);
}

// The start-at-log-on entry that the settings' switch writes launches the client with
// "--minimized": started with that command line and a tray host, it waits hidden, its icon on the
// bus, and the icon's left click brings the window.
TEST_F(Desktop, StartsFromTheLogOnEntrysCommandLine) {
  {
    TestControl control(home_);
    auto pelio = start(control);
    ASSERT_TRUE(pelio);
    EXPECT_EQ(run_js(control, "await window.__PELIO_IPC__.invoke('set_auto_launch', { enabled: true }); return true;"),
              json(true));
    ASSERT_TRUE(control.tray_menu("quit"));
    ASSERT_EQ(pelio->wait_exit(60s), 0);
  }
  // The desktop runs the entry's Exec line at log-on.
  std::ifstream entry(home_.config_home() / "autostart" / "pelio.desktop");
  std::string exec;
  for (std::string line; std::getline(entry, line);) {
    if (line.starts_with("Exec=")) exec = line.substr(5);
  }
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) << exec;
  std::vector<std::string> command(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  ASSERT_EQ(command, (std::vector<std::string>{std::filesystem::canonical(PELIO_EXECUTABLE), "--minimized"})) << exec;
  // The first run's icon has gone before the next one comes.
  ASSERT_TRUE(eventually([&] { return tray_host_.items().empty(); }));

  TestControl control(home_);
  PelioProcess process(home_, dir_.path() / "log-on.log", {command.begin() + 1, command.end()});
  ASSERT_TRUE(answers(control, process));
  EXPECT_TRUE(process.running());
  ASSERT_TRUE(eventually([&] { return tray_host_.items().size() == 1; })) << process.output();
  ASSERT_TRUE(control.settle()) << control.last_error();
  EXPECT_EQ(state(control)["visible"], false);
  EXPECT_EQ(state(control)["first_mapped"], nullptr) << "the window was shown before it went to the tray";
  record_visibility(control);
  const auto kept = log_messages();
  EXPECT_NE(std::find(kept.begin(), kept.end(), "Main window kept in the tray (started minimized)"), kept.end());
  ASSERT_TRUE(tray_host_.click("Activate", 0, 0)) << tray_host_.last_error();
  expect_page_in_step(control, true, {true});
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(process.wait_exit(60s), 0) << process.output();
}

// The host's clicks on the icon and its menu, over the bus as a desktop sends them.
TEST_F(Desktop, TrayAndCloseButtonMoveTheWindowInAndOutOfTheTray) {
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  ASSERT_TRUE(eventually([&] { return tray_host_.items().size() == 1; }));
  record_visibility(control);

  ASSERT_TRUE(control.close_window());
  expect_page_in_step(control, false, {false});
  ASSERT_TRUE(tray_host_.click("SecondaryActivate", 0, 0)) << tray_host_.last_error();  // the middle button
  expect_page_in_step(control, false, {false});
  ASSERT_TRUE(tray_host_.click("Activate", 0, 0)) << tray_host_.last_error();  // the left button, released
  expect_page_in_step(control, true, {false, true});

  ASSERT_TRUE(control.close_window());
  expect_page_in_step(control, false, {false, true, false});
  const auto menu = tray_host_.menu();
  ASSERT_TRUE(menu && !menu->empty()) << tray_host_.last_error();
  ASSERT_EQ((*menu)[0]["label"], "显示窗口");
  ASSERT_TRUE(tray_host_.menu_click((*menu)[0]["id"].get<int>())) << tray_host_.last_error();
  expect_page_in_step(control, true, {false, true, false, true});

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
}

// Each hide follows the show before the display has reported the show's mapping and focus, and
// each show the hide before: late reports of one step must not pass for the next. The page hears
// every change in order and ends on the window's state, hidden or shown.
TEST_F(Desktop, HidingRightAfterShowingKeepsThePagesRecordInStep) {
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  record_visibility(control);

  std::vector<bool> changes;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(control.close_window());
    ASSERT_TRUE(eventually([&] { return state(control)["visible"] == false; }));
    ASSERT_TRUE(control.tray_menu("show_window"));
    changes.insert(changes.end(), {false, true});
  }
  ASSERT_TRUE(control.close_window());
  changes.push_back(false);
  expect_page_in_step(control, false, changes);

  ASSERT_TRUE(control.tray_menu("show_window"));
  changes.push_back(true);
  expect_page_in_step(control, true, changes);

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
}

TEST_F(Desktop, WindowPositionPersistsAcrossRuns) {
  {
    TestControl control(home_);
    auto pelio = start(control);
    ASSERT_TRUE(pelio);
    ASSERT_TRUE(control.move_window(137, 91));
    EXPECT_TRUE(eventually([&] {
      json s = state(control);
      return s["x"] == 137 && s["y"] == 91;
    }));
    ASSERT_TRUE(control.tray_menu("quit"));
    ASSERT_EQ(pelio->wait_exit(60s), 0);
  }
  TestControl control(home_);
  auto again = start(control);
  ASSERT_TRUE(again);
  const json s = state(control);
  EXPECT_EQ(s["x"], 137);
  EXPECT_EQ(s["y"], 91);
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(again->wait_exit(60s), 0);
}

// The tray icon's folder in the temporary folder goes with the run; one that a killed run left
// behind is removed by the next, while that of a process still running, and any folder of another
// form, stay.
TEST_F(Desktop, TheTrayIconFolderGoesWithTheRun) {
  namespace fs = std::filesystem;
  const fs::path temp = dir_.path() / "tmp";
  fs::create_directories(temp);
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(setenv("TMPDIR", temp.c_str(), 1), 0);
  // A process id that is no longer in use: a child that has ended and been reaped.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const fs::path stale = temp / ("pelio-tray-" + std::to_string(ended) + "-AB12CD");
  const fs::path live = temp / ("pelio-tray-" + std::to_string(getpid()) + "-AB12CD");
  const fs::path other = temp / "pelio-tray-AB12CD";
  for (const auto& folder : {stale, live, other}) {
    fs::create_directories(folder);
    std::ofstream(folder / "icon.png") << "png";
  }
  const auto own_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path() != live && entry.path() != other) found.push_back(entry.path());
    }
    return found;
  };

  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  const auto running = own_folders();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(running[0].filename().string().starts_with("pelio-tray-"));
  ASSERT_TRUE(control.tray_menu("quit"));
  ASSERT_EQ(pelio->wait_exit(60s), 0);
  EXPECT_TRUE(own_folders().empty());
  if (previous) {
    setenv("TMPDIR", previous->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(Desktop, QuitFromTheTrayRunsTheShutdownInOrder) {
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  ASSERT_TRUE(control.tray_menu("quit"));
  ASSERT_EQ(pelio->wait_exit(60s), 0);

  const auto lines = log_messages();
  const std::vector<std::string> in_order = {
      "Logger initialized",
      "Pelio starting...",
      "Global AppHandle initialized",
      "Initializing system tray...",
      "System tray initialized successfully",
      "Main window shown",
      "Tray: Quit requested",
      "Application exiting, cleaning up...",
      "[ProxyGuard] Stopped",
      "Clearing system proxy",
      "Cleanup completed",
  };
  std::ptrdiff_t previous = -1;
  for (const auto& line : in_order) {
    const auto at = position_of(lines, line);
    EXPECT_GT(at, previous) << line;
    previous = at;
  }
  EXPECT_EQ(lines.back(), "Cleanup completed");
  EXPECT_NE(pelio->output().find("Logger initialized, log_dir: \"" + (home_.data_dir() / "logs").string() + "\""),
            std::string::npos)
      << pelio->output();
}

// Another account planted `webview/` as a link into a folder of its own before the first start:
// the web view keeps the pages' storage in memory, and the window says so with what to do.
TEST_F(Desktop, APlantedWebViewFolderIsNamedOnTheScreenAndNotWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to plant as";
  namespace fs = std::filesystem;
  fs::create_directories(home_.data_dir());
  fs::permissions(home_.data_dir(), fs::perms::owner_all);
  const fs::path attacker = dir_.path() / "attacker";
  fs::create_directory(attacker);
  ASSERT_EQ(::chown(attacker.c_str(), other->pw_uid, other->pw_gid), 0);
  fs::permissions(attacker, fs::perms::all);
  const fs::path planted = home_.data_dir() / "webview";
  fs::create_directory_symlink(attacker, planted);

  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  // The path is the test's own temporary folder: no quote in it to break the selector.
  const json shown = run_js(control, "const find = () => document.querySelector('[data-refused-path=\"" + planted.string() +
                                         "\"]');" R"JS(
      for (let i = 0; i < 200 && !find(); i++) await new Promise((resolve) => setTimeout(resolve, 100));
      return find() ? find().textContent : null;)JS");
  ASSERT_TRUE(shown.is_string()) << shown.dump();
  EXPECT_EQ(shown.get<std::string>(), planted.string() + " is a link (or not a folder), so Pelio writes nothing there: another "
                                      "account could read or change it. Remove the link; Pelio makes a real folder at the next start.");
  fs::create_directories(artifacts);
  EXPECT_TRUE(control.screenshot(artifacts / "desktop-planted-webview.png")) << control.last_error();
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
  EXPECT_TRUE(fs::is_empty(attacker));
  EXPECT_TRUE(fs::is_symlink(planted));
  // Told in the log too, though the web view is set up before the logger.
  const auto lines = log_messages();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) {
              return line.starts_with("The web view's storage folder is refused; pages keep nothing past this run: Refused folder ");
            }),
            1);
}

// The user's own data folder left open to everyone (`chmod -R 777`) with the web view's storage
// from an earlier run in it, where another account planted what the engine writes by name: its
// local storage folder as a link to a folder of the user's own, its origin storage as a folder of
// its own (with a salt the engine would take), a pipe for its HSTS database. Once the window has
// shown its first page and the page has stored a value, the engine has its own folders and files
// there, the user's folder is as it was, the other account's folder is set aside as it was, and
// the log names each entry taken out of the way.
TEST_F(Desktop, WhatAnotherAccountPlantedInTheWebViewsStorageIsTakenOutBeforeThePageWritesThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "entries of another account need root to make";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no account \"nobody\" to plant as";
  namespace fs = std::filesystem;
  const fs::path storage = home_.data_dir() / "webview";
  for (const fs::path& folder : {home_.data_dir(), storage, storage / "data", storage / "cache"}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
  }
  const fs::path users_folder = dir_.path() / "users-folder";
  fs::create_directory(users_folder);
  std::ofstream(users_folder / "keep") << "the user's own file\n";
  const fs::path local_storage = storage / "data" / "localstorage";
  const fs::path origins = storage / "data" / "storage";
  const fs::path hsts = storage / "cache" / "hsts-storage.sqlite";
  fs::create_directory_symlink(users_folder, local_storage);
  fs::create_directory(origins);
  std::ofstream(origins / "salt") << "another account's salt";
  ASSERT_EQ(::mkfifo(hsts.c_str(), 0666), 0);
  for (const fs::path& planted : {local_storage, origins, origins / "salt", hsts}) {
    ASSERT_EQ(::lchown(planted.c_str(), other->pw_uid, other->pw_gid), 0) << planted;
  }

  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  EXPECT_EQ(run_js(control, "localStorage.setItem('planted-check', 'stored'); return localStorage.getItem('planted-check');"),
            json("stored"));
  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);

  EXPECT_EQ(std::distance(fs::directory_iterator(users_folder), fs::directory_iterator()), 1);
  std::ifstream kept(users_folder / "keep");
  std::string kept_text;
  std::getline(kept, kept_text);
  EXPECT_EQ(kept_text, "the user's own file");
  // The folders that were there closed to others; those the engine made again its own.
  for (const fs::path& folder : {storage, storage / "data", storage / "cache"}) {
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all) << folder;
  }
  for (const fs::path& folder : {local_storage, origins}) {
    struct stat st{};
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }
  EXPECT_FALSE(fs::is_fifo(fs::symlink_status(hsts)));
  // The page's value went into the engine's own database.
  EXPECT_TRUE(std::ranges::any_of(fs::directory_iterator(local_storage), [](const fs::directory_entry& e) {
    return e.path().extension() == ".localstorage";
  }));
  // The other account's folder is kept aside as it was, under a name the engine never asks for.
  fs::path origins_aside;
  for (const auto& entry : fs::directory_iterator(origins.parent_path())) {
    if (entry.path().filename().string().starts_with(".storage.foreign-")) origins_aside = entry.path();
  }
  ASSERT_FALSE(origins_aside.empty());
  std::ifstream salt(origins_aside / "salt");
  std::string salt_text;
  std::getline(salt, salt_text);
  EXPECT_EQ(salt_text, "another account's salt");
  const auto lines = log_messages();
  const std::vector<std::string> warned = {
      "Refused file " + local_storage.string() + ": it is a link or not a regular file; removed it",
      "Refused folder " + origins.string() + ": it belongs to another account; moved it aside to " + origins_aside.string() + ", as it is",
      "Refused file " + hsts.string() + ": it is a link or not a regular file; removed it",
  };
  for (const auto& line : warned) EXPECT_EQ(std::ranges::count(lines, line), 1) << line;
}

TEST_F(Desktop, PluginCommandsThePagesUseWorkThroughTheBridge) {
  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  // A fixed interface scale: the automatic one would follow the size set below with a zoom of
  // its own over the one this test sets.
  ASSERT_TRUE(control.eval("localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 0.9, isAuto: false })),"
                           " window.__beforeReload = true, location.reload(), true"))
      << control.last_error();
  ASSERT_TRUE(eventually([&] {
    return control.eval("window.__beforeReload === undefined && document.readyState === 'complete' && "
                        "typeof window.__PELIO_IPC__ === 'object' && "
                        "document.getElementById('root')?.childElementCount > 0") == std::optional<std::string>("true");
  }, 60s));
  // The page has put its fixed scale on the window (the design's size at 90 %), so it sets
  // nothing after this test's own calls.
  ASSERT_TRUE(eventually([&] {
    const json s = state(control);
    return s["width"] == 990 && s["height"] == 648 && s["zoom"] == 0.9;
  })) << state(control).dump();
  std::ofstream(home_.downloads() / "diagnostics.zip") << "zip";
  const std::string downloads = home_.downloads().string();

  const json r = run_js(control, "const DOWNLOADS = " + json(downloads).dump() + ";\n" + R"JS(
    const ipc = window.__PELIO_IPC__;
    const r = {};
    const call = async (name, cmd, args = {}) => {
      try { r[name] = { ok: await ipc.invoke(cmd, args) }; } catch (e) { r[name] = { error: String(e) }; }
    };
    const within = (promise) => Promise.race([promise, new Promise((res) => setTimeout(() => res('timed out'), 10000))]);

    // Events: listen, emit, unlisten; events arrive in the order they were emitted.
    let pings = 0;
    let firstPing;
    const gotPing = new Promise((res) => { firstPing = res; });
    const unlistenPing = await ipc.listen('test-ping', (e) => { pings += 1; firstPing(e.payload); });
    await call('emit', 'plugin:event|emit', { event: 'test-ping', payload: { n: 1 } });
    r.ping = await within(gotPing);
    unlistenPing();
    let gotPong;
    const pong = new Promise((res) => { gotPong = res; });
    await ipc.listen('test-pong', (e) => gotPong(e.payload));
    await call('emit2', 'plugin:event|emit', { event: 'test-ping', payload: { n: 2 } });
    await call('emit3', 'plugin:event|emit', { event: 'test-pong', payload: { n: 3 } });
    r.pong = await within(pong);
    r.pingsAfterUnlisten = pings;

    // The window controls, monitor and zoom of the pages.
    await call('scale', 'plugin:window|scale_factor', { label: 'main' });
    await call('monitor', 'plugin:window|current_monitor', { label: 'main' });
    await call('resize', 'plugin:window|set_size', { label: 'main', value: { Logical: { width: 700, height: 500 } } });
    await call('zoom', 'plugin:webview|set_webview_zoom', { label: 'main', value: 1.25 });
    await call('drag', 'plugin:window|start_dragging', {});
    await call('maximize', 'plugin:window|internal_toggle_maximize', {});
    await call('unmaximize', 'plugin:window|internal_toggle_maximize', {});
    await call('minimize', 'plugin:window|minimize', { label: 'main' });

    // Opener, notification and files within their scopes.
    await call('reveal', 'plugin:opener|reveal_item_in_dir', { paths: [DOWNLOADS + '/diagnostics.zip'] });
    await call('openUrl', 'plugin:opener|open_url', { url: 'https://example.com/help' });
    await call('openFtp', 'plugin:opener|open_url', { url: 'ftp://example.com/' });
    await call('granted', 'plugin:notification|is_permission_granted');
    await call('requested', 'plugin:notification|request_permission');
    await call('notify', 'plugin:notification|notify', { options: { title: 'Pelio', body: 'test notice' } });
    await call('write', 'plugin:fs|write_text_file', { path: DOWNLOADS + '/note.txt', data: 'written by the page' });
    await call('read', 'plugin:fs|read_text_file', { path: DOWNLOADS + '/note.txt' });
    await call('exists', 'plugin:fs|exists', { path: DOWNLOADS + '/note.txt' });
    await call('readOutside', 'plugin:fs|read_text_file', { path: DOWNLOADS + '/../secret.txt' });
    await call('readDir', 'plugin:fs|read_dir', { path: DOWNLOADS });

    // Refused by the access list.
    await call('hide', 'plugin:window|hide', { label: 'main' });
    await call('maximizeCmd', 'plugin:window|maximize', { label: 'main' });
    await call('openPath', 'plugin:opener|open_path', { path: DOWNLOADS });

    // Share answers that there is none; nothing of os and shell is granted.
    await call('share', 'plugin:share|share_file', { path: DOWNLOADS + '/diagnostics.zip' });
    await call('osPlatform', 'plugin:os|platform');
    await call('shellOpen', 'plugin:shell|open', { path: 'https://example.com/' });
    await call('shellExecute', 'plugin:shell|execute', { program: 'mihomo', args: ['-v'] });
    return r;
  )JS");

  auto ok = [&](const char* name) { return r.contains(name) && r[name].contains("ok"); };
  auto error = [&](const char* name) { return r.contains(name) && r[name].contains("error") ? r[name]["error"] : json(); };

  EXPECT_EQ(r["ping"], json({{"n", 1}}));
  EXPECT_EQ(r["pong"], json({{"n", 3}}));
  EXPECT_EQ(r["pingsAfterUnlisten"], 1);
  EXPECT_TRUE(ok("emit") && ok("emit2") && ok("emit3"));

  EXPECT_EQ(r["scale"]["ok"], 1.0);
  EXPECT_GT(r["monitor"]["ok"]["size"]["width"].get<int>(), 0);
  EXPECT_EQ(r["monitor"]["ok"]["scaleFactor"], 1.0);
  for (const char* name : {"resize", "zoom", "drag", "maximize", "unmaximize", "minimize"}) {
    EXPECT_TRUE(ok(name)) << name << " " << r[name].dump();
  }
  EXPECT_TRUE(eventually([&] {
    json s = state(control);
    return s["width"] == 700 && s["height"] == 500;
  }));
  EXPECT_EQ(state(control)["zoom"], 1.25);

  EXPECT_TRUE(ok("reveal")) << r["reveal"].dump();
  EXPECT_TRUE(ok("openUrl")) << r["openUrl"].dump();
  EXPECT_EQ(error("openFtp"), "Not allowed to open url ftp://example.com/");
  EXPECT_EQ(r["granted"]["ok"], true);
  EXPECT_EQ(r["requested"]["ok"], "granted");
  EXPECT_TRUE(ok("notify")) << r["notify"].dump();
  auto effects = control.effects();
  ASSERT_TRUE(effects) << control.last_error();
  EXPECT_EQ(json::parse(*effects),
            json({{{"kind", "reveal_item"}, {"target", downloads + "/diagnostics.zip"}, {"detail", ""}},
                  {{"kind", "open_url"}, {"target", "https://example.com/help"}, {"detail", ""}},
                  {{"kind", "notify"}, {"target", "Pelio"}, {"detail", "test notice"}}}));

  EXPECT_TRUE(ok("write")) << r["write"].dump();
  EXPECT_EQ(r["read"]["ok"], "written by the page");
  EXPECT_EQ(r["exists"]["ok"], true);
  EXPECT_EQ(error("readOutside"), "forbidden path: " + downloads + "/../secret.txt");
  EXPECT_EQ(r["readDir"]["ok"].size(), 2u);
  std::ifstream note(home_.downloads() / "note.txt");
  std::string written;
  std::getline(note, written);
  EXPECT_EQ(written, "written by the page");

  EXPECT_EQ(error("hide"), "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(error("maximizeCmd"), "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(error("openPath"), "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(error("share"), "Sharing is not available on this platform");
  EXPECT_EQ(error("osPlatform"), "Command plugin:os|platform not allowed by ACL");
  EXPECT_EQ(error("shellOpen"), "Command plugin:shell|open not allowed by ACL");
  EXPECT_EQ(error("shellExecute"), "Command plugin:shell|execute not allowed by ACL");
  // The framework's own groups, then the application's plugins in the application's order.
  const auto plugins = control.plugins();
  ASSERT_TRUE(plugins) << control.last_error();
  EXPECT_EQ(json::parse(*plugins),
            json({"event", "window", "webview", "opener", "notification", "shell", "os", "share", "fs", "vpn"}));

  // The title bar's close button: the window goes to the tray and the page hears of it.
  record_visibility(control);
  EXPECT_EQ(run_js(control, R"JS(
      try { return await window.__PELIO_IPC__.invoke('plugin:window|close', { label: 'main' }); }
      catch (e) { return String(e); })JS"),
            json(nullptr));
  EXPECT_TRUE(eventually([&] { return state(control)["visible"] == false; }));
  ASSERT_TRUE(control.settle()) << control.last_error();
  const json seen = visibility_seen(control);
  EXPECT_TRUE(!seen.empty() && seen.back() == false) << seen.dump();
  EXPECT_TRUE(pelio->running());

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
}

// The in-app browser: a window of its own whose traffic goes through the local proxy (the
// stand-in core's mixed port), driven by the main page's commands, without the command bridge.
TEST_F(Desktop, InAppBrowserBrowsesThroughTheLocalProxyWithoutTheBridge) {
  AnswerServer site;
  const std::string page =
      "<!doctype html><html><head><title>Loopback page</title></head>"
      "<body style='margin:0;background:rgb(30,144,255)'><h1>through the proxy</h1></body></html>";
  site.set("/page", {200, page, "text/html"});
  site.set("/second", {200, "<!doctype html><title>Second</title><body style='background:rgb(30,144,255)'>", "text/html"});

  const int mixed_port = free_loopback_port();
  auto core = CoreDoubleProcess::start(
      {PELIO_CORE_DOUBLE, "mixed-port: " + std::to_string(mixed_port) + "\nmode: rule\nrules:\n  - MATCH,DIRECT\n"});
  ASSERT_TRUE(core) << core.error();

  TestControl control(home_);
  auto pelio = start(control);
  ASSERT_TRUE(pelio);
  const std::string url = site.url("/page");
  const json opened = run_js(control, "const PORT = " + std::to_string(mixed_port) + ", URL = " + json(url).dump() + ";\n" +
                                          R"JS(
      const ipc = window.__PELIO_IPC__;
      const r = {};
      const call = async (name, cmd, args = {}) => {
        try { r[name] = { ok: await ipc.invoke(cmd, args) }; } catch (e) { r[name] = { error: e }; }
      };
      await call('port', 'update_browser_proxy_port', { port: PORT });
      await call('proxy', 'check_browser_proxy');
      await call('open', 'open_browser', { url: URL });
      await call('status', 'get_browser_status');
      return r;)JS");
  EXPECT_EQ(opened["proxy"]["ok"]["available"], true) << opened.dump();
  ASSERT_EQ(opened["open"]["ok"], "isolated_browser_0") << opened.dump();
  EXPECT_EQ(opened["status"]["ok"], "open");
  const std::string label = "isolated_browser_0";

  // The page came through the stand-in core: the site was asked, and the core carried it.
  ASSERT_TRUE(site.wait_requests("/page", 1, 30s));
  EXPECT_TRUE(eventually([&] {
    const auto reply = http_request(core->controller_port(), "GET", "/connections");
    const auto table = json::parse(reply.body, nullptr, false);
    if (!table.is_object()) return false;
    if (table["downloadTotal"].get<long long>() < static_cast<long long>(page.size())) return false;
    return true;
  })) << core->stderr_text();
  EXPECT_TRUE(eventually([&] { return control.eval_in(label, "document.title") == std::optional<std::string>("\"Loopback page\""); }));

  // The page finds no command bridge and no message channel of the application.
  EXPECT_EQ(control.eval_in(label, "typeof window.__PELIO_IPC__ + ' ' + typeof (window.webkit && "
                                   "window.webkit.messageHandlers && window.webkit.messageHandlers.pelio)"),
            "\"undefined undefined\"");

  const json window = json::parse(control.window_state_of(label).value_or("{}"));
  EXPECT_EQ(window["title"], "Pelio Browser");
  EXPECT_EQ(window["visible"], true);
  EXPECT_GE(window["width"].get<int>(), 360);

  const json driven = run_js(control, R"JS(
      const ipc = window.__PELIO_IPC__;
      const r = {};
      const call = async (name, cmd, args = {}) => {
        try { r[name] = { ok: await ipc.invoke(cmd, args) }; } catch (e) { r[name] = { error: e }; }
      };
      await call('url', 'browser_get_url');
      await call('script', 'browser_execute_script', { script: "document.title = 'Changed by a script'" });
      await call('again', 'open_browser', {});
      await call('session', 'get_browser_session');
      return r;)JS");
  EXPECT_EQ(driven["url"]["ok"], url) << driven.dump();
  EXPECT_EQ(driven["script"]["ok"], nullptr) << driven.dump();
  EXPECT_EQ(driven["again"]["ok"], label) << "a visible window is only focused";
  EXPECT_TRUE(eventually(
      [&] { return control.eval_in(label, "document.title") == std::optional<std::string>("\"Changed by a script\""); }));

  // The screenshot is kept; it is taken again until the page's blue shows in the window.
  std::filesystem::create_directories(artifacts);
  const auto shot = artifacts / "desktop-in-app-browser.png";
  EXPECT_TRUE(eventually([&] {
    std::filesystem::remove(shot);
    if (!control.screenshot(shot)) return false;
    const json w = json::parse(control.window_state_of(label).value_or("{}"));
    if (!w.contains("x")) return false;
    auto pixel = pixel_at(shot, w["x"].get<int>() + w["width"].get<int>() / 2, w["y"].get<int>() + w["height"].get<int>() - 20);
    return pixel && (*pixel)[0] < 60 && (*pixel)[1] > 120 && (*pixel)[1] < 170 && (*pixel)[2] > 230;
  })) << control.last_error();

  // Closed by hand: the state still says open, the commands find no window.
  ASSERT_TRUE(control.close_window_of(label)) << control.last_error();
  EXPECT_TRUE(eventually([&] { return !control.window_state_of(label); }));
  const json after = run_js(control, R"JS(
      const ipc = window.__PELIO_IPC__;
      const r = {};
      const call = async (name, cmd, args = {}) => {
        try { r[name] = { ok: await ipc.invoke(cmd, args) }; } catch (e) { r[name] = { error: e }; }
      };
      await call('status', 'get_browser_status');
      await call('url', 'browser_get_url');
      await call('navigate', 'browser_navigate', { url: 'http://127.0.0.1:1/' });
      await call('script', 'browser_execute_script', { script: '1' });
      await call('reopen', 'open_browser', {});
      await call('close', 'close_browser', {});
      await call('ready', 'check_browser_ready');
      await call('status2', 'get_browser_status');
      return r;)JS");
  EXPECT_EQ(after["status"]["ok"], "open") << after.dump();
  for (const char* name : {"url", "navigate", "script"}) {
    const json record = json::parse(after[name]["error"].get<std::string>(), nullptr, false);
    EXPECT_EQ(record["code"], "E3003") << name;
    EXPECT_EQ(record["message"], "Browser window not found") << name;
  }
  EXPECT_EQ(after["reopen"]["ok"], "isolated_browser_1") << after.dump();
  EXPECT_EQ(after["close"]["ok"], nullptr);
  EXPECT_EQ(after["ready"]["error"]["code"], "E7005") << "the record itself, not its text";
  EXPECT_EQ(after["status2"]["ok"], "idle");
  EXPECT_TRUE(eventually([&] { return !control.window_state_of("isolated_browser_1"); }));

  ASSERT_TRUE(control.tray_menu("quit"));
  EXPECT_EQ(pelio->wait_exit(60s), 0);
  const auto lines = log_messages();
  EXPECT_GE(position_of(lines, "Non-main window closing: isolated_browser_0"), 0);
  EXPECT_GE(position_of(lines, "Isolated browser window created: isolated_browser_1"), 0);
}

}  // namespace
}  // namespace pelio::test
