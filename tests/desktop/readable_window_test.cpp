// The first window on a 1366x768 screen, signed in: it opens at a size the screen allows with
// text a user reads (the rail's labels at 10 px and more), the automatic zoom follows the window
// as it is resized, and below its floor the layout reflows instead of shrinking. Home, a country's
// nodes and the settings (top and end) are kept as screenshots, dark and light, in English and Russian.
// Then, under a 37 px panel and at the zoom's floor, every screen in English, Russian and Chinese:
// no text drawn below 10 px, no label cut into an ellipsis but a node's name, whose whole text stays
// reachable, and no word broken inside (with delays of a slow line, which take room in the rows).
// And in small windows: at 700x500 the status strip keeps every column inside the centre column,
// clear of the side rail; at 500x400 the compact layout keeps the window's close, minimise and
// maximise controls in reach, over every tab and overlay.

#include <fstream>
#include <string>
#include <string_view>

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

// The page scripts' test of whether an element is drawn: shown all the way up, and larger than a
// hairline.
constexpr std::string_view drawn_function = R"JS(
    const drawn = (element) => {
      for (let at = element; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.display === 'none' || style.visibility === 'hidden') return false;
      }
      const box = element.getBoundingClientRect();
      return box.width > 2 && box.height > 2;
    };
)JS";

// A page script listing what a user cannot read on the screen as it stands: texts drawn below
// 10 px (type size times the window's zoom times any transform that shrinks them), and labels cut
// into an ellipsis (one line or a clamp of lines). A value of the outside world (a node's name, a
// provider's) may be cut when it is marked as one and its title holds the whole text, which shows
// on hover and is read out on focus.
std::string unreadable_script(double zoom) {
  return "const zoom = " + std::to_string(zoom) + ";\n" + std::string(drawn_function) + R"JS(
    // A transform's shrinking of the element (a fitted block, a panel's entrance).
    const shrunk = (element) => {
      // Measured on a box: an inline element takes no transform, and its heights differ by font.
      while (element instanceof HTMLElement && getComputedStyle(element).display === 'inline') element = element.parentElement;
      if (!(element instanceof HTMLElement) || element.offsetHeight === 0) return 1;
      // offsetHeight is rounded to a whole pixel: half a pixel of it is no transform.
      return Math.min(1, (element.getBoundingClientRect().height + 0.5) / element.offsetHeight);
    };
    const what = (element) => `${element.tagName.toLowerCase()}[${element.closest('[data-testid]')?.dataset.testid ?? ''}] "${(element.textContent || element.placeholder || '').trim().slice(0, 60)}"`;
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const sized = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || sized.has(element) || !node.textContent.trim() || element.closest('script, style, noscript')) continue;
      sized.add(element);
    }
    for (const field of document.querySelectorAll('input, textarea, select')) sized.add(field);
    for (const element of sized) {
      if (!drawn(element)) continue;
      const size = parseFloat(getComputedStyle(element).fontSize) * zoom * shrunk(element);
      if (size < 9.95) out.push(`${size.toFixed(1)} px: ${what(element)}`);
    }
    for (const element of document.body.querySelectorAll('*')) {
      if (!(element instanceof HTMLElement) || !drawn(element)) continue;
      const style = getComputedStyle(element);
      const cutSide = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible' && element.scrollWidth > element.clientWidth + 1;
      const clamp = style.webkitLineClamp;
      const cutBelow = clamp && clamp !== 'none' && element.scrollHeight > element.clientHeight + 1;
      if (!cutSide && !cutBelow) continue;
      const name = element.closest('[data-node-name], [data-full-text]');
      if (name && name.title === element.textContent.trim()) continue;
      out.push(`cut: ${what(element)}`);
    }
    return out;)JS";
}

// A page script listing the words drawn across two lines: a word of a script that separates its
// words with spaces (Latin, Cyrillic) whose letters lie on more than one line was broken inside
// (an overflow break), since the test machine has no hyphenation patterns for the browser to
// hyphenate with. Chinese and Japanese break between any two characters and are not looked at.
const std::string broken_words_script = std::string(drawn_function) + R"JS(
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!element || element.closest('script, style, noscript') || !drawn(element)) continue;
      for (const word of node.textContent.matchAll(/[\p{Script=Latin}\p{Script=Cyrillic}]{2,}/gu)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        if (lines.length < 2) continue;
        const tops = lines.map((r) => r.top);
        if (Math.max(...tops) - Math.min(...tops) < lines[0].height / 2) continue;
        out.push(`${element.closest('[data-testid]')?.dataset.testid ?? element.tagName.toLowerCase()}: "${word[0]}"`);
      }
    }
    return out;)JS";

// A page script listing what of the status strip lies outside the centre column or under the
// side rail: every element of the strip with a box must stand within the strip, and the strip
// left of the rail.
const char* status_strip_script = R"JS(
    const strip = document.querySelector('[data-testid="status-bar"]');
    const rail = document.querySelector('[data-testid="action-sidebar"]');
    if (!strip || !rail) return ['no status strip or rail'];
    const bounds = strip.getBoundingClientRect();
    const out = [];
    if (bounds.right > rail.getBoundingClientRect().left + 0.5) out.push(`strip under the rail: ${bounds.right}`);
    for (const element of strip.querySelectorAll('*')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.left < bounds.left - 0.5 || box.right > bounds.right + 0.5) {
        out.push(`${element.closest('[data-testid]')?.dataset.testid ?? element.tagName.toLowerCase()}: ${box.left}-${box.right} of ${bounds.left}-${bounds.right}`);
      }
    }
    return out;)JS";

// A page script listing the window controls of the page's title bar that a click would not
// reach: each must be drawn inside the window and be what lies at its own centre.
const char* window_controls_script = R"JS(
    const ids = ['window-close', 'window-minimize', 'window-maximize'];
    return ids.flatMap((id) => {
      const control = document.querySelector(`[data-testid="${id}"]`);
      if (!control) return [`${id}: missing`];
      const box = control.getBoundingClientRect();
      if (box.width < 8 || box.height < 8) return [`${id}: ${box.width}x${box.height}`];
      if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) return [`${id}: outside the window`];
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit && control.contains(hit) ? [] : [`${id}: covered by ${hit?.closest('[data-testid]')?.dataset.testid ?? hit?.tagName}`];
    });)JS";

class ReadableWindow : public InstanceTest {
 protected:
  // Each test points the client at its own panel and lookup stand-ins.
  void TearDown() override {
    unsetenv("PELIO_OSS_LINKS");
    unsetenv("PELIO_IP_DIRECT_SERVICES");
    unsetenv("PELIO_IP_PROXY_SERVICES");
  }

  // Starts the panel, and the address lookups answering `direct` (the line's own address) and
  // `proxy` (the address through the proxy), and points the client at them.
  void start_stand_ins(const std::string& direct, const std::string& proxy) {
    auto started = panel_double::PanelDouble::start();
    ASSERT_TRUE(started) << started.error();
    panel_ = std::move(*started);
    ASSERT_EQ(setenv("PELIO_OSS_LINKS", panel_->oss_links_env().c_str(), 1), 0);
    lookups_.set("/direct", {200, direct, "application/json"});
    lookups_.set("/proxy", {200, proxy, "application/json"});
    ASSERT_EQ(setenv("PELIO_IP_DIRECT_SERVICES", lookups_.url("/direct").c_str(), 1), 0);
    ASSERT_EQ(setenv("PELIO_IP_PROXY_SERVICES", lookups_.url("/proxy").c_str(), 1), 0);
  }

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

  // Runs `first` in the page and reloads it; true once the new document is ready. The old one,
  // marked here, still answers for a moment after the reload is asked for, and a check made on it
  // would pass before the new page has drawn anything.
  bool reload(const std::string& first = "") {
    if (page("window.__beforeReload = true; " + first + " location.reload(); return true;") != json(true)) return false;
    return settles("!window.__beforeReload && document.readyState === 'complete'") && control_.wait_ready();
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

  // Signs in through the form, in English.
  void sign_in(const panel_double::DemoAccount& demo, const PelioProcess& pelio) {
    ASSERT_TRUE(reload("localStorage.setItem('Pelio-language', 'en');"));
    // The sign-in screen has taken over the document's pre-rendered form and has the panel.
    ASSERT_TRUE(settles("!document.getElementById('first-screen') && document.querySelector('#root [data-testid=email-input]')"
                        " && !" + testid("not-ready")))
        << pelio.output();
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
  }

  void shoot(const std::string& name) {
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(control_.screenshot(shots / ("window-1366x768-" + name + ".png"))) << control_.last_error();
  }

  std::unique_ptr<panel_double::PanelDouble> panel_;
  AnswerServer lookups_;
  TrayHostStandIn tray_;
  TestControl control_{home_};
};

TEST_F(ReadableWindow, OpensReadableOnA1366x768ScreenAndTheAutomaticZoomFollowsTheWindow) {
  // Both lookups see the same address: the line's own.
  const std::string address = R"({"ip":"36.110.10.20","country":"China","country_code":"CN","city":"Beijing","isp":"ISP"})";
  ASSERT_NO_FATAL_FAILURE(start_stand_ins(address, address));
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control_, pelio));

  ASSERT_NO_FATAL_FAILURE(sign_in(panel_->demo_account(), pelio));

  // The first window: 90 % of the screen's height holds the design at 96 %.
  const json first = window();
  EXPECT_EQ(first["width"], 1056) << first.dump();
  EXPECT_EQ(first["height"], 691) << first.dump();
  EXPECT_NEAR(first["zoom"].get<double>(), 691.0 / 720, 0.001);
  EXPECT_GE(smallest_rail_label(), 10.0);
  // The title bar: close, minimise and maximise, none of them "unavailable".
  EXPECT_EQ(page("return [...document.querySelectorAll('[data-testid=title-bar] button[aria-label]')].map((e) => e.getAttribute('aria-label'));"),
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
    ASSERT_TRUE(reload("localStorage.removeItem('Pelio-theme-index'); localStorage.setItem('Pelio-language', 'ru');"));
    ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
  }

  // A reloaded page opens the window at its first size again. Resized away from it first, so the
  // wait below sees the reloaded page's own settling and not the size the window already had (a
  // resize made before that settling would be undone by it).
  resize(1200, 700);
  ASSERT_TRUE(reload());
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
}

TEST_F(ReadableWindow, EveryScreenReadsWholeUnderAPanelAndAtTheZoomFloorInThreeLanguages) {
  ASSERT_NO_FATAL_FAILURE(start_stand_ins(R"({"ip":"36.110.10.20","country":"United Kingdom","country_code":"GB","city":"London","isp":"British Telecommunications PLC"})",
                                          R"({"ip":"133.242.10.20","country":"United Kingdom","country_code":"GB","city":"London","isp":"Proxy Test ISP"})"));
  // Delays of a slow line ("1200ms" takes more of a country's row than "1ms").
  std::filesystem::create_directories(home_.data_dir());
  std::ofstream(home_.data_dir() / "core-double.json") << R"({"delay_test_ms": 1200})";
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control_, pelio));
  ASSERT_NO_FATAL_FAILURE(sign_in(panel_->demo_account(), pelio));
  const auto check = [&](const std::string& name) {
    SCOPED_TRACE(name);
    const double zoom = window()["zoom"].get<double>();
    EXPECT_EQ(page(unreadable_script(zoom)), json::array()) << name;
    // Words break between words only, in every language (Russian's long words most of all).
    EXPECT_EQ(page(broken_words_script), json::array()) << name;
    shoot(name);
  };
  // Opens the rail's panel `action`, waits for `shown`, checks it, and closes it again.
  const auto rail_panel = [&](const std::string& action, const std::string& shown, const std::string& name) {
    ASSERT_TRUE(click("[data-action=" + action + "]"));
    ASSERT_TRUE(settles(testid(shown))) << name;
    check(name);
    ASSERT_TRUE(click("[data-action=" + action + "]"));
    ASSERT_TRUE(settles("!" + testid(shown)));
  };

  struct Size {
    std::string name;
    int width;
    int height;
    std::string theme;
  };
  // The window Auto opens with a 37 px panel on the screen (a work area of 1366x731: 90 % of its
  // height, the design at 658/720), dark; at the floor (a window holding the design at 85 %),
  // light. Xvfb has no window manager to report a panel's work area, so the window is sized as
  // Auto sizes it there (the unit tests of the zoom check that sizing).
  for (const Size& size : {Size{"panel", 1005, 658, "dark"}, Size{"floor", 935, 612, "light"}}) {
    const double zoom = std::min(size.width / 1100.0, size.height / 720.0);
    for (const std::string language : {"en", "ru", "zh-CN"}) {
      const std::string tag = "screens-" + size.name + "-" + language + "-" + size.theme + "-";
      SCOPED_TRACE(tag);
      ASSERT_TRUE(reload("localStorage.setItem('Pelio-language', '" + language + "');"));
      ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row") + " && " + testid("real-country") +
                          ".textContent.trim() !== '...'"));
      // A reloaded page opens the window at its first size again: sized once that has happened.
      ASSERT_TRUE(eventually([&] { return window()["width"] == 1056 && window()["height"] == 691; })) << window().dump();
      resize(size.width, size.height);
      // The reload's return to the first size can land after this resize (on a busy machine it
      // did): the window is sized again whenever it is found back at another size.
      ASSERT_TRUE(eventually([&] {
        const json w = window();
        if (std::abs(w["zoom"].get<double>() - zoom) < 0.002) return true;
        if (w["width"] != size.width || w["height"] != size.height) resize(size.width, size.height);
        return false;
      })) << window().dump();
      ASSERT_TRUE(settles(testid("country-row")));
      if (size.theme == "light" && language == "en") {
        ASSERT_TRUE(click("[data-action=settings]"));
        ASSERT_TRUE(settles(testid("theme-row")));
        ASSERT_TRUE(click("[data-testid=theme-row]"));
        ASSERT_TRUE(settles(testid("theme-pure-white")));
        ASSERT_TRUE(click("[data-testid=theme-pure-white]"));
        ASSERT_TRUE(settles("getComputedStyle(document.body).colorScheme === 'light'"));
        ASSERT_TRUE(click("[data-action=settings]"));
        ASSERT_TRUE(settles("!" + testid("settings-panel") + " && " + testid("country-row")));
      }
      if (size.theme == "light") {
        EXPECT_EQ(page("return getComputedStyle(document.body).colorScheme;"), json("light"));
      }
      check(tag + "home");
      // A country opened: its nodes.
      ASSERT_TRUE(click("[data-testid=country-row]"));
      ASSERT_TRUE(settles("document.querySelector('[data-testid=country-row][aria-expanded=true]') && " + testid("node-row")));
      check(tag + "nodes");
      ASSERT_TRUE(click("[data-testid=country-row]"));
      // The advanced tab with the proxy mode.
      ASSERT_TRUE(click("[data-testid=tab-advanced]"));
      ASSERT_TRUE(settles(testid("proxy-mode-card")));
      check(tag + "advanced");
      ASSERT_TRUE(click("[data-testid=tab-countries]"));
      ASSERT_TRUE(settles(testid("country-row")));
      // Connected.
      ASSERT_TRUE(settles(testid("connect-button") + " && !" + testid("connect-button") + ".disabled", 90s));
      ASSERT_TRUE(click("[data-testid=connect-button]"));
      ASSERT_TRUE(settles(testid("connection-card") + ".dataset.state === 'connected' && " + testid("proxy-country") +
                              ".textContent.trim() !== '...'",
                          90s))
          << pelio.output();
      check(tag + "connected");
      ASSERT_NO_FATAL_FAILURE(rail_panel("connections", "connections-panel", tag + "connections"));
      ASSERT_NO_FATAL_FAILURE(rail_panel("rules", "rules-panel", tag + "rules"));
      ASSERT_NO_FATAL_FAILURE(rail_panel("proxy-tools", "proxy-tools", tag + "proxy-tools"));
      ASSERT_NO_FATAL_FAILURE(rail_panel("settings", "settings-panel", tag + "settings"));
      for (const auto& [service, shown] : std::vector<std::pair<std::string, std::string>>{
               {"shop", "shop-panel"}, {"orders", "orders-overlay"}, {"traffic-log", "traffic-log-overlay"},
               {"notices", "notices-overlay"}, {"invite", "invite-overlay"}}) {
        ASSERT_TRUE(click("[data-action=settings]"));
        ASSERT_TRUE(settles(testid("service-" + service)));
        ASSERT_TRUE(click("[data-testid=service-" + service + "]"));
        ASSERT_TRUE(settles(testid(shown))) << service;
        check(tag + service);
        ASSERT_TRUE(page("document.activeElement?.blur(); window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));"
                         " return true;") == json(true));
        ASSERT_TRUE(settles("!" + testid(shown))) << service;
      }
      ASSERT_TRUE(click("[data-testid=disconnect-button]"));
      ASSERT_TRUE(settles(testid("connection-card") + ".dataset.state === 'disconnected'", 60s));
    }
  }

  ASSERT_TRUE(control_.tray_menu("quit")) << control_.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

TEST_F(ReadableWindow, SmallWindowsKeepTheStatusStripInItsColumnAndTheWindowControlsInReach) {
  // Both lookups see the same address: the line's own.
  const std::string address = R"({"ip":"133.242.10.20","country":"United Kingdom","country_code":"GB","city":"London","isp":"British Telecommunications PLC"})";
  ASSERT_NO_FATAL_FAILURE(start_stand_ins(address, address));
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control_, pelio));
  ASSERT_NO_FATAL_FAILURE(sign_in(panel_->demo_account(), pelio));
  const auto readable = [&](const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(page(unreadable_script(window()["zoom"].get<double>())), json::array());
    EXPECT_EQ(page(broken_words_script), json::array());
    shoot(name);
  };

  // Russian in the dark theme, English in a light one.
  for (const std::string language : {"ru", "en"}) {
    SCOPED_TRACE(language);
    const std::string theme = language == "ru" ? "localStorage.removeItem('Pelio-theme-index');"
                                               : "localStorage.setItem('Pelio-theme-index', '10');";
    ASSERT_TRUE(reload("localStorage.setItem('Pelio-language', '" + language + "'); " + theme));
    ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
    ASSERT_TRUE(eventually([&] { return window()["width"] == 1056; })) << window().dump();
    // 700x500: the desktop layout at the zoom's floor, its centre column narrow.
    resize(700, 500);
    ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("status-bar") + " && " + testid("real-country") +
                        ".textContent.trim() !== '...'"));
    EXPECT_EQ(page(status_strip_script), json::array()) << "disconnected";
    readable("small-700x500-" + language + "-disconnected");
    ASSERT_TRUE(settles(testid("connect-button") + " && !" + testid("connect-button") + ".disabled", 90s));
    ASSERT_TRUE(click("[data-testid=connect-button]"));
    ASSERT_TRUE(settles(testid("status-bar") + ".dataset.state === 'connected' && " + testid("proxy-country") +
                            ".textContent.trim() !== '...'",
                        90s))
        << pelio.output();
    EXPECT_EQ(page(status_strip_script), json::array()) << "connected";
    readable("small-700x500-" + language + "-connected");
    ASSERT_TRUE(click("[data-testid=disconnect-button]"));
    ASSERT_TRUE(settles(testid("status-bar") + ".dataset.state === 'disconnected'", 60s));

    // 500x400: the compact layout, in the undecorated window: the page's own controls stay.
    resize(500, 400);
    ASSERT_TRUE(settles(testid("mobile-dashboard")));
    for (const auto& [tab, shown] : std::vector<std::pair<std::string, std::string>>{
             {"home", "connection-header"}, {"countries", "node-list"}, {"settings", "settings-screen"}}) {
      SCOPED_TRACE(tab);
      ASSERT_TRUE(click("[data-tab=" + tab + "]"));
      // The tab has slid in (its frame's motion is written in its style).
      ASSERT_TRUE(settles(testid(shown) + " && (() => { const s = document.querySelector('[data-testid=mobile-dashboard] > div > div')?.style;"
                          " return s && (s.opacity === '' || s.opacity === '1') && (s.transform === '' || s.transform === 'none'); })()"));
      EXPECT_EQ(page(window_controls_script), json::array());
      // Nothing of the frame lies beneath them.
      EXPECT_EQ(page("return " + testid("mobile-dashboard") + ".getBoundingClientRect().top >= " + testid("title-bar") +
                     ".getBoundingClientRect().bottom - 0.5;"),
                json(true));
    }
    // (The compact frame's own type sizes are not what this checks; its words are.)
    EXPECT_EQ(page(broken_words_script), json::array()) << "compact settings";
    shoot("small-500x400-" + language + "-settings");
    // Over an overlay of the frame too.
    ASSERT_TRUE(click("[data-testid=row-orders]"));
    ASSERT_TRUE(settles(testid("orders-overlay") + " && getComputedStyle(" + testid("orders-overlay") + ").opacity === '1'"));
    EXPECT_EQ(page(window_controls_script), json::array()) << "orders";
    // It fills the frame beneath the controls.
    EXPECT_EQ(page("const o = " + testid("orders-overlay") + ".getBoundingClientRect(), t = " + testid("title-bar") +
                   ".getBoundingClientRect(); return Math.abs(o.top - t.bottom) < 1 && o.bottom >= innerHeight - 1;"),
              json(true));
    shoot("small-500x400-" + language + "-orders");
    ASSERT_TRUE(page("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;") == json(true));
    ASSERT_TRUE(settles("!" + testid("orders-overlay")));
    ASSERT_TRUE(click("[data-tab=home]"));
  }

  ASSERT_TRUE(control_.tray_menu("quit")) << control_.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

}  // namespace
}  // namespace pelio::test
