// The first window on a 1366x768 screen, signed in: it opens at a size the screen allows with
// text a user reads (the rail's labels at 10 px and more), the automatic zoom follows the window
// as it is resized, and below its floor the layout reflows instead of shrinking. Home, a country's
// nodes and the settings (top and end) are kept as screenshots, dark and light, in English and Russian.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/tray_host_stand_in.h"
#include "kit/answer_server.h"
#include "kit/temp_data_home.h"
#include "panel_double.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path shots = std::filesystem::path(PELIO_BINARY_DIR) / "artifacts";

std::string testid(const std::string& id) { return "document.querySelector('[data-testid=\"" + id + "\"]')"; }

class ReadableWindow : public InstanceTest {
 protected:
  json page(const std::string& body) {
    const auto text = control_.call_async(body);
    EXPECT_TRUE(text) << control_.last_error();
    return text ? json::parse(*text) : json(nullptr);
  }

  // Waits (in calls of at most 20 s, each watching the page itself) until `condition` holds in
  // the page; for a screenshot, also until no animation of a limited length runs (the sign-in
  // screen's background runs for ever).
  bool settles(const std::string& condition, std::chrono::seconds limit = 60s) {
    const std::string body = "const holds = () => { try { return !!(" + condition +
                             ") && document.getAnimations().every((a) => a.playState !== 'running' ||"
                             " a.effect?.getComputedTiming().iterations === Infinity); }"
                             " catch { return false; } };\n"
                             "for (let i = 0; i < 200 && !holds(); i++) await new Promise((r) => setTimeout(r, 100));\n"
                             "return holds();";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A call fails while a page is being replaced (a reload): the next one asks the new page.
      const auto answer = control_.call_async(body);
      if (answer && *answer == "true") return true;
      if (!answer) std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  json window() { return json::parse(control_.window_state().value_or("{}")); }

  // The smallest rail label as drawn on the screen: its type size times the page's zoom.
  double smallest_rail_label() {
    const json sizes = page(R"JS(
      return [...document.querySelectorAll('nav [data-action] span')]
        .map((e) => parseFloat(getComputedStyle(e).fontSize));)JS");
    double smallest = 1000;
    for (const auto& size : sizes) smallest = std::min(smallest, size.get<double>());
    return sizes.empty() ? 0 : smallest * window()["zoom"].get<double>();
  }

  // Whether every rail label is whole: none cut at its sides or below its two lines.
  bool rail_labels_whole() {
    return page(R"JS(
      return [...document.querySelectorAll('nav [data-action] span')]
        .every((e) => e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1);)JS") == json(true);
  }

  void resize(int width, int height) {
    page("await window.__PELIO_IPC__.invoke('plugin:window|set_size', { label: 'main', value: { Logical: { width: " +
         std::to_string(width) + ", height: " + std::to_string(height) + " } } }); return true;");
    ASSERT_TRUE(eventually([&] {
      const json w = window();
      return w["width"] == width && w["height"] == height;
    })) << window().dump();
  }

  bool click(const std::string& selector) {
    return page("const e = document.querySelector(" + json(selector).dump() + "); if (!e) return false; e.click(); return true;") ==
           json(true);
  }

  void shoot(const std::string& name) {
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(control_.screenshot(shots / ("window-1366x768-" + name + ".png"))) << control_.last_error();
  }

  TrayHostStandIn tray_;
  TestControl control_{home_};
};

TEST_F(ReadableWindow, OpensReadableOnA1366x768ScreenAndTheAutomaticZoomFollowsTheWindow) {
  auto panel = panel_double::PanelDouble::start();
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_EQ(setenv("PELIO_OSS_LINKS", (*panel)->oss_links_env().c_str(), 1), 0);
  AnswerServer lookups;
  lookups.set("/ip", {200, R"({"ip":"36.110.10.20","country":"China","country_code":"CN","city":"Beijing","isp":"ISP"})",
                      "application/json"});
  ASSERT_EQ(setenv("PELIO_IP_DIRECT_SERVICES", lookups.url("/ip").c_str(), 1), 0);
  ASSERT_EQ(setenv("PELIO_IP_PROXY_SERVICES", lookups.url("/ip").c_str(), 1), 0);
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control_, pelio));

  // Signed in through the form.
  ASSERT_TRUE(page("localStorage.setItem('Pelio-language', 'en'); location.reload(); return true;") == json(true));
  ASSERT_TRUE(control_.wait_ready());
  // The sign-in screen has taken over the document's pre-rendered form and has the panel.
  ASSERT_TRUE(settles("!document.getElementById('first-screen') && document.querySelector('#root [data-testid=email-input]')"
                      " && !" + testid("not-ready")))
      << pelio.output();
  const auto demo = (*panel)->demo_account();
  const std::string fill = fill_input_script;
  // Each click waits for its button to take the input (the form renders after the event).
  page(fill + "fill('email-input', " + json(demo.email).dump() + "); return true;");
  ASSERT_TRUE(settles("!" + testid("next") + ".disabled"));
  ASSERT_TRUE(click("[data-testid=next]"));
  ASSERT_TRUE(settles(testid("password-input")));
  page(fill + "fill('password-input', " + json(demo.password).dump() + "); return true;");
  ASSERT_TRUE(settles("!" + testid("sign-in") + ".disabled"));
  ASSERT_TRUE(click("[data-testid=sign-in]"));
  ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row"))) << pelio.output();

  // The first window: 90 % of the screen's height holds the design at 96 %.
  const json first = window();
  EXPECT_EQ(first["width"], 1056) << first.dump();
  EXPECT_EQ(first["height"], 691) << first.dump();
  EXPECT_NEAR(first["zoom"].get<double>(), 691.0 / 720, 0.001);
  EXPECT_GE(smallest_rail_label(), 10.0);
  // The title bar: close, minimise and maximise, none of them "unavailable".
  EXPECT_EQ(page("return [...document.querySelectorAll('[data-testid=title-bar] [title]')].map((e) => e.title);"),
            json({"Close", "Minimize", "Maximize"}));

  // Home, a country's nodes and the settings, dark and light, in English and Russian.
  for (const std::string language : {"en", "ru"}) {
    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(language + " " + theme);
      const std::string name = language + "-" + theme;
      if (theme == "light") {
        ASSERT_TRUE(click("[data-action=settings]"));
        ASSERT_TRUE(settles(testid("theme-row")));
        ASSERT_TRUE(click("[data-testid=theme-row]"));
        ASSERT_TRUE(settles(testid("theme-pure-white")));
        ASSERT_TRUE(click("[data-testid=theme-pure-white]"));
        ASSERT_TRUE(settles("getComputedStyle(document.body).colorScheme === 'light'"));
        ASSERT_TRUE(click("[data-action=settings]"));  // closes the panel again
        ASSERT_TRUE(settles("!" + testid("settings-panel")));
      }
      ASSERT_TRUE(settles(testid("country-row")));
      EXPECT_TRUE(rail_labels_whole());
      shoot(name + "-home");
      ASSERT_TRUE(click("[data-testid=country-row]"));
      ASSERT_TRUE(settles("document.querySelector('[data-testid=country-row][aria-expanded=true]')"));
      shoot(name + "-nodes");
      ASSERT_TRUE(click("[data-testid=country-row]"));
      ASSERT_TRUE(click("[data-action=settings]"));
      ASSERT_TRUE(settles(testid("settings-panel") + " && " + testid("quit-app")));
      EXPECT_GE(smallest_rail_label(), 10.0);
      shoot(name + "-settings");
      // Its end: Quit and Sign out.
      page(testid("quit-app") + ".scrollIntoView({ block: 'end' }); return true;");
      ASSERT_TRUE(settles(testid("quit-app")));
      shoot(name + "-settings-end");
      ASSERT_TRUE(click("[data-action=settings]"));
      ASSERT_TRUE(settles("!" + testid("settings-panel")));
    }
    // Back to the dark theme, in the next language.
    ASSERT_TRUE(page("localStorage.removeItem('Pelio-theme-index'); localStorage.setItem('Pelio-language', 'ru');"
                     " location.reload(); return true;") == json(true));
    ASSERT_TRUE(control_.wait_ready());
    ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
  }

  // A reloaded page opens the window at its first size again. Resized away from it first, so the
  // wait below sees the reloaded page's own settling and not the size the window already had (a
  // resize made before that settling would be undone by it).
  resize(1200, 700);
  ASSERT_TRUE(page("location.reload(); return true;") == json(true));
  ASSERT_TRUE(control_.wait_ready());
  ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
  ASSERT_TRUE(eventually([&] {
    const json w = window();
    return w["width"] == 1056 && w["height"] == 691 && std::abs(w["zoom"].get<double>() - 691.0 / 720) < 0.001;
  })) << window().dump();
  // Resized by the user: the automatic zoom follows the window and the window keeps its size.
  struct Step {
    int width;
    int height;
    double zoom;
    bool compact;  // the layout reflowed into its narrow form
  };
  for (const Step step : {Step{1280, 720, 1.0, false}, Step{900, 560, 0.85, false}, Step{600, 500, 0.85, true}}) {
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
    resize(step.width, step.height);
    EXPECT_TRUE(eventually([&] { return std::abs(window()["zoom"].get<double>() - step.zoom) < 0.001; }))
        << window().dump();
    ASSERT_TRUE(settles(step.compact ? "!" + testid("desktop-main") : testid("desktop-main")));
    // Nothing runs off the page's sides at the floor: the layout took the smaller page.
    EXPECT_EQ(page("return document.documentElement.scrollWidth <= window.innerWidth;"), json(true));
    if (!step.compact) {
      EXPECT_GE(smallest_rail_label(), 10.0);
    }
    EXPECT_EQ(window()["width"], step.width);
  }

  ASSERT_TRUE(control_.tray_menu("quit")) << control_.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
  unsetenv("PELIO_OSS_LINKS");
  unsetenv("PELIO_IP_DIRECT_SERVICES");
  unsetenv("PELIO_IP_PROXY_SERVICES");
}

}  // namespace
}  // namespace pelio::test
