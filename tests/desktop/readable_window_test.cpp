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
// And by real input (XTest): the node panel's shortcuts typed on the keyboard, under a Russian
// layout too, and every compact screen turned by the mouse wheel to its last control, whole above
// the bottom navigation and clicked where it matters, at 500x400, 500x450 and the smallest window.
// And the real pointer resting on a node's name: the page's tooltip says it, clear of the node's
// Connect button, and the window draws no tooltip of its own over the row.

#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "desktop/tray_host_stand_in.h"
#include "desktop/x_display.h"
#include "kit/answer_server.h"
#include "kit/temp_data_home.h"
#include "panel_double.h"
#include "utils/logger.h"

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
// provider's) may be cut when it is marked as one and its tooltip holds the whole text, which shows
// on hover (the whole text stays in the document, for a screen reader).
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
      if (name && name.dataset.tooltip === element.textContent.trim()) continue;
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

// The compact frame's tab screen, and whether it has slid in (its frame's motion is written in
// its style).
std::string tab_screen() { return "document.querySelector('[data-testid=mobile-dashboard] > div > div')"; }
std::string tab_in_place() {
  return "(() => { const s = " + tab_screen() +
         "?.style; return s && (s.opacity === '' || s.opacity === '1') && (s.transform === '' || s.transform === 'none'); })()";
}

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

  // The page's point (`at`[x], `at`[y], in CSS pixels) on the screen: the window's place, the point
  // at its zoom.
  std::pair<int, int> on_screen(const json& at, const char* x, const char* y) {
    const json w = window();
    const double zoom = w["zoom"].get<double>();
    return {w["x"].get<int>() + static_cast<int>(std::lround(at[x].get<double>() * zoom)),
            w["y"].get<int>() + static_cast<int>(std::lround(at[y].get<double>() * zoom))};
  }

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

  // Starts the client signed in, on a line in London whose address lookups see it unproxied.
  void start_signed_in_in_london() {
    // Both lookups see the same address: the line's own.
    const std::string address = R"({"ip":"133.242.10.20","country":"United Kingdom","country_code":"GB","city":"London","isp":"British Telecommunications PLC"})";
    ASSERT_NO_FATAL_FAILURE(start_stand_ins(address, address));
    pelio_ = std::make_unique<PelioProcess>(home_, dir_.path() / "pelio.log");
    ASSERT_TRUE(answers(control_, *pelio_));
    ASSERT_NO_FATAL_FAILURE(sign_in(panel_->demo_account(), *pelio_));
  }

  // The last `count` messages of the instance's log files, one a line.
  std::string log_tail(std::size_t count) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_.data_dir() / "logs", ec)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (auto decoded = decode_log_line(line)) lines.push_back(*decoded);
      }
    }
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  void shoot(const std::string& name) {
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(control_.screenshot(shots / ("window-1366x768-" + name + ".png"))) << control_.last_error();
  }

  std::unique_ptr<panel_double::PanelDouble> panel_;
  AnswerServer lookups_;
  TrayHostStandIn tray_;
  TestControl control_{home_};
  std::unique_ptr<PelioProcess> pelio_;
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
  ASSERT_NO_FATAL_FAILURE(start_signed_in_in_london());
  PelioProcess& pelio = *pelio_;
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
      ASSERT_TRUE(settles(testid(shown) + " && " + tab_in_place()));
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

// Page scripts for a user's pointer. Each counts, once installed, the wheel turns and the scroll
// steps the page has seen (on every element), so a test knows when its real wheel turns have
// arrived and when the scrolling they started has come to rest.
constexpr std::string_view count_input_script = R"JS(
    window.__input ??= (() => {
      const seen = { wheels: 0, scrolls: 0 };
      addEventListener('wheel', () => seen.wheels++, { capture: true, passive: true });
      document.addEventListener('scroll', () => seen.scrolls++, { capture: true, passive: true });
      return seen;
    })();)JS";

// Waits until `wheels` turns in all have arrived, then until no scroll step came for ten frames
// (a wheel's smooth scroll runs over several); returns the counts. The scrolling runs beside the
// page, and its first step can come frames after the wheel: after a wheel, up to 60 frames are
// given to it.
std::string input_at_rest_script(int wheels) {
  return std::string(count_input_script) + "\nconst wheels = " + std::to_string(wheels) + ";\n" + R"JS(
    const seen = window.__input;
    for (let i = 0; i < 400 && seen.wheels < wheels; i++) await new Promise((r) => setTimeout(r, 25));
    for (let i = 0, first = seen.scrolls; wheels > 0 && i < 60 && seen.scrolls === first; i++) {
      await new Promise((r) => requestAnimationFrame(r));
    }
    let quiet = 0;
    for (let i = 0, last = seen.scrolls; i < 600 && quiet < 10; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      if (seen.scrolls === last) quiet++;
      else [quiet, last] = [0, seen.scrolls];
    }
    return { wheels: seen.wheels, scrolls: seen.scrolls };)JS";
}

// Where the element `target` (a script expression) stands and whether a pointer reaches it there:
// drawn whole inside the window, below the title bar, above the bottom navigation (the frame's
// overlays cover that), and itself what lies at its centre. With the screen's scroll containers
// (within the element `screen`) that do not end above the navigation, and the middle of the part
// that scrolls the target, to turn the wheel over.
std::string reach_script(const std::string& target, const std::string& screen) {
  return std::string(drawn_function) + "const target = " + target + ", screen = " + screen + ";\n" + R"JS(
    if (!target || !screen) return { found: false };
    const nav = document.querySelector('[data-testid="bottom-nav"]');
    const bar = document.querySelector('[data-testid="title-bar"]');
    const overlay = document.querySelector('[data-testid="mobile-dashboard"]')?.dataset.overlay;
    // The window's own box: innerHeight is rounded down, the zoomed page's height may not be whole.
    const view = document.documentElement.getBoundingClientRect();
    const floor = nav && !overlay && !nav.contains(target) ? nav.getBoundingClientRect().top : view.bottom;
    const ceiling = bar ? bar.getBoundingClientRect().bottom : 0;
    const box = target.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const hit = document.elementFromPoint(x, y);
    const whole = drawn(target) && box.left >= -0.5 && box.right <= view.right + 0.5 && box.top >= ceiling - 0.5 && box.bottom <= floor + 0.5;
    const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight > e.clientHeight + 1;
    const under = [...screen.querySelectorAll('*')].filter((e) => scrolls(e) && e.getBoundingClientRect().bottom > floor + 0.5)
      .map((e) => `${e.dataset.testid ?? e.tagName.toLowerCase()} ends at ${e.getBoundingClientRect().bottom}, under ${floor}`);
    // The wheel turns over the part that scrolls the target, as a user's pointer would be.
    let part = target.parentElement;
    while (part && part !== screen && !scrolls(part)) part = part.parentElement;
    const middle = (part ?? screen).getBoundingClientRect();
    return {
      found: true, reachable: whole && !!hit && target.contains(hit), x, y, top: box.top, bottom: box.bottom, ceiling, floor,
      at_centre: hit?.closest('[data-testid]')?.dataset.testid ?? hit?.tagName ?? null, under,
      wheel_x: middle.left + middle.width / 2,
      wheel_y: (Math.max(middle.top, ceiling) + Math.min(middle.bottom, floor)) / 2,
    };)JS";
}

// The last control of the element `screen` (a script expression) in the document's order: what
// a screen ends with.
std::string last_control(const std::string& screen) {
  return "(() => { " + std::string(drawn_function) + " return [...(" + screen +
         ")?.querySelectorAll('button, a[href], input, select, textarea, [role=button], [role=switch]') ?? []]"
         ".filter((e) => drawn(e) && !e.disabled).at(-1); })()";
}

// Waits until the element `target` (a script expression) exists and stands still for five frames
// (an overlay or sheet has slid in); true once it does.
std::string at_rest_script(const std::string& target) {
  return "const find = () => " + target + ";\n" + R"JS(
    let quiet = 0, last = '';
    for (let i = 0; i < 600 && quiet < 5; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      const box = find()?.getBoundingClientRect();
      const now = box ? `${box.left} ${box.top} ${box.width} ${box.height}` : '';
      if (now && now === last) quiet++;
      else [quiet, last] = [0, now];
    }
    return quiet >= 5;)JS";
}

TEST_F(ReadableWindow, RealInputWorksTheShortcutsAndWheelsEveryCompactScreenToItsLastControl) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in_in_london());
  PelioProcess& pelio = *pelio_;
  ASSERT_TRUE(reload("localStorage.setItem('Pelio-language', 'ru');"));
  ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
  ASSERT_TRUE(eventually([&] { return window()["width"] == 1056; })) << window().dump();

  // Waits until `condition` holds in the page (checked every 50 ms), animations or not: the
  // wheel and the pointer need no screen at rest but the part they act on.
  const auto holds = [&](const std::string& condition, std::chrono::seconds limit = 60s) {
    const std::string body = "const holds = () => { try { return !!(" + condition + "); } catch { return false; } };\n"
                             "for (let i = 0; i < 400 && !holds(); i++) await new Promise((r) => setTimeout(r, 50));\n"
                             "return holds();";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A call fails while the page is being replaced: the next one asks the new page.
      const auto answer = control_.call_async(body);
      if (answer == std::optional<std::string>("true")) return true;
      if (!answer) std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  // The wide layout's shortcuts, typed on the keyboard: "ctrl + 3", "ctrl + 2" and "ctrl + F" as
  // labelled, ctrl + F also with the layout switched to Russian (the key then types "а").
  {
    SCOPED_TRACE("shortcuts");
    ASSERT_TRUE(eventually([&] { return window()["focused"] == true; })) << window().dump();
    page("window.__keys = []; addEventListener('keydown', (e) => window.__keys.push([e.key, e.code, e.ctrlKey]), true); return true;");
    const std::string selected = "]').getAttribute('aria-selected') === 'true'";
    const int key_f = keycode_of("f"), key_2 = keycode_of("2"), key_3 = keycode_of("3");
    ASSERT_TRUE(key_f != 0 && key_2 != 0 && key_3 != 0);
    ASSERT_TRUE(press_key(key_3, true));
    EXPECT_TRUE(holds("document.querySelector('[data-testid=tab-advanced" + selected + " && " + testid("proxy-mode-card"), 20s))
        << page("return window.__keys;").dump();
    {
      KeyboardLayoutSwap russian({{"f", "Cyrillic_a"}});
      ASSERT_TRUE(russian.ready());
      // The toolkit has taken the new layout once the key alone types "а" (with nothing focused
      // that takes text).
      ASSERT_TRUE(eventually([&] {
        return press_key(key_f, false) && page("return window.__keys.at(-1)?.[0] ?? null;") == json("а");
      })) << page("return window.__keys;").dump();
      ASSERT_TRUE(press_key(key_f, true));
      EXPECT_TRUE(holds("document.activeElement === " + testid("node-search"), 20s)) << page("return window.__keys;").dump();
      EXPECT_EQ(page("return window.__keys.filter((k) => k[1] === 'KeyF' && k[2]);"), json::parse(R"([["а", "KeyF", true]])"));
    }
    ASSERT_TRUE(press_key(key_2, true));
    EXPECT_TRUE(holds("document.querySelector('[data-testid=tab-countries" + selected + " && " + testid("country-row"), 20s));
    shoot("shortcuts-ru");
    page("document.activeElement?.blur(); return true;");
  }

  // Turns the wheel by `notches` over the point (`x`, `y`) of `at` and waits for the scrolling
  // to come to rest; whether anything scrolled.
  const auto wheel_scrolls = [&](const json& at, const char* x, const char* y, int notches) {
    page(std::string(count_input_script) + " return true;");
    const json before = page(input_at_rest_script(0));
    const auto [sx, sy] = on_screen(at, x, y);
    if (!wheel_on_screen(sx, sy, notches)) {
      ADD_FAILURE() << "no XTEST";
      return false;
    }
    return page(input_at_rest_script(before["wheels"].get<int>() + std::abs(notches)))["scrolls"] != before["scrolls"];
  };
  // Turns the wheel over the screen, towards `target`, until the target is where a pointer reaches
  // it, and returns where that is; fails when a turn scrolls nothing while it is still out of reach.
  const auto wheel_to = [&](const std::string& target, const std::string& screen) -> json {
    for (int turn = 0; turn < 20; ++turn) {
      const json at = page(reach_script(target, screen));
      if (at["found"] != true) {
        ADD_FAILURE() << "not on the screen: " << target;
        return at;
      }
      EXPECT_EQ(at["under"], json::array()) << target;
      if (at["reachable"] == true) return at;
      // Up towards a target above the screen's top, else down.
      if (!wheel_scrolls(at, "wheel_x", "wheel_y", at["top"].get<double>() < at["ceiling"].get<double>() ? -3 : 3)) {
        ADD_FAILURE() << "the wheel scrolled nothing, out of reach: " << target << " " << at.dump();
        return at;
      }
    }
    ADD_FAILURE() << "never reached: " << target;
    return json::object();
  };
  // Reaches `target` by the wheel and clicks it with the pointer, once it stands still (a row
  // can still move as the rows above it take their delays); true once the page has seen the
  // click land on it.
  const auto wheel_and_click = [&](const std::string& target, const std::string& screen) {
    if (wheel_to(target, screen)["reachable"] != true) return false;
    EXPECT_EQ(page(at_rest_script(target)), json(true)) << target;
    const json at = page(reach_script(target, screen));
    if (at["reachable"] != true) {
      ADD_FAILURE() << "moved out of reach: " << target << " " << at.dump();
      return false;
    }
    // Where the click lands is read as it arrives: what it does can remove the target.
    page("window.__clickTarget = " + target + "; window.__clicked = null;"
         " if (!window.__clickSeen) { window.__clickSeen = true; addEventListener('click', (e) => {"
         " window.__clicked = { landed: !!window.__clickTarget?.contains(e.target), on: e.target.outerHTML.slice(0, 200) }; }, true); }"
         " return true;");
    const auto [x, y] = on_screen(at, "x", "y");
    if (!click_on_screen(x, y)) return false;
    const bool landed = holds("window.__clicked", 20s) && page("return window.__clicked.landed;") == json(true);
    EXPECT_TRUE(landed) << target << " " << page("return window.__clicked;").dump();
    return landed;
  };
  // Clicks a tab of the bottom navigation (in reach without the wheel: the wheel turned over it
  // finds nothing to scroll) and waits for its screen.
  const auto open_tab = [&](const std::string& tab) {
    const std::string button = "document.querySelector('[data-testid=bottom-nav] [data-tab=" + tab + "]')";
    ASSERT_TRUE(wheel_and_click(button, testid("bottom-nav"))) << tab;
    // Only that tab's screen is there: the one left has gone (a tab clicked while its screen is
    // still leaving brings that one back as it was).
    const std::map<std::string, std::string> content = {
        {"home", "connection-header"}, {"countries", "node-list"}, {"shop", "mobile-shop"}, {"settings", "settings-screen"}};
    ASSERT_TRUE(holds(testid("mobile-dashboard") + ".dataset.tab === '" + tab + "' && " + tab_in_place() + " && " + tab_screen() +
                      ".parentElement.children.length === 1 && " + tab_screen() + ".querySelector('[data-testid=" + content.at(tab) + "]')"))
        << tab;
  };
  const std::string card = testid("connect-card") + ".dataset.state";

  // Reaches by the wheel the last control of `screen`, and the last one of each part of it that
  // scrolls by itself (a plan's page scrolls above its fixed footer), and checks each is where a
  // pointer reaches it.
  const auto reaches_the_end = [&](const std::string& screen, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_EQ(page("return " + screen + "?.contains(" + last_control(screen) + ") ?? false;"), json(true)) << "no control";
    const int parts = page("const parts = [..." + screen + ".querySelectorAll('*')].filter((e) => /auto|scroll/.test(getComputedStyle(e).overflowY)"
                           " && e.scrollHeight > e.clientHeight + 1);"
                           " parts.forEach((e, i) => { e.dataset.scrollPart = i; }); return parts.length;")
                          .get<int>();
    for (int part = 0; part < parts; ++part) {
      const std::string scroller = "document.querySelector('[data-scroll-part=\"" + std::to_string(part) + "\"]')";
      if (page("return !!" + last_control(scroller) + ";") != json(true)) continue;
      EXPECT_EQ(wheel_to(last_control(scroller), screen)["reachable"], true) << "part " << part;
    }
    EXPECT_EQ(wheel_to(last_control(screen), screen)["reachable"], true);
  };
  // Opens the frame's overlay of the settings row `row` (scrolled to and clicked), waits for it
  // to slide in with its content, reaches its end, and closes it.
  const auto overlay_end = [&](const std::string& row, const std::string& overlay, const std::string& tag) {
    SCOPED_TRACE(overlay);
    ASSERT_TRUE(wheel_and_click(testid(row), tab_screen()));
    ASSERT_TRUE(holds(testid(overlay) + " && !" + testid(overlay) + ".querySelector('.animate-spin')"));
    ASSERT_EQ(page(at_rest_script(testid(overlay))), json(true));
    ASSERT_NO_FATAL_FAILURE(reaches_the_end(testid(overlay), overlay));
    shoot(tag + overlay + "-end");
    ASSERT_EQ(page("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;"), json(true));
    ASSERT_TRUE(holds("!" + testid(overlay) + " && " + tab_in_place()));
  };

  // Sizes the window to `width` x `height`; the zoom comes down to its floor, and the compact
  // frame takes the page that leaves.
  const auto compact = [&](int width, int height) {
    resize(width, height);
    ASSERT_TRUE(eventually([&] { return std::abs(window()["zoom"].get<double>() - 0.85) < 0.001; })) << window().dump();
    ASSERT_TRUE(holds(testid("mobile-dashboard") + " && " + tab_in_place()));
  };
  // Home from its top while connected: the wheel brings the Disconnect up (`out_of_reach`: it
  // was not in reach before), the pointer clicks it, and the card says disconnected.
  const auto disconnect_from_home = [&](const std::string& tag, bool out_of_reach) {
    ASSERT_NO_FATAL_FAILURE(open_tab("home"));
    ASSERT_TRUE(holds(card + " === 'connected' && ![..." + tab_screen() + ".querySelectorAll('*')].some((e) => e.scrollTop > 0)"))
        << page("return [" + card + ", [..." + tab_screen() + ".querySelectorAll('*')].filter((e) => e.scrollTop > 0).map((e) => e.className + ' ' + e.scrollTop)];").dump();
    const std::string disconnect = testid("compact-disconnect-button");
    if (out_of_reach) {
      EXPECT_EQ(page(reach_script(disconnect, tab_screen()))["reachable"], false) << "no wheel needed";
      // Wherever the pointer is over the screen: over the heading, where no card is, too.
      EXPECT_TRUE(wheel_scrolls(page(reach_script(testid("connection-header"), tab_screen())), "x", "y", 1))
          << "the wheel over the heading scrolled nothing";
    }
    EXPECT_EQ(page("return " + last_control(tab_screen()) + " === " + disconnect + ";"), json(true));
    ASSERT_EQ(wheel_to(disconnect, tab_screen())["reachable"], true);
    shoot(tag + "home-connected-end");
    ASSERT_TRUE(wheel_and_click(disconnect, tab_screen()));
    ASSERT_TRUE(holds(card + " === 'disconnected'", 60s)) << pelio.output();
  };

  // Every screen of the frame to its end: the size the issue was found at, and the window's
  // smallest, which a request for less stops at.
  for (const auto& [width, height] : {std::pair{500, 400}, std::pair{360, 400}}) {
    const std::string tag = "compact-" + std::to_string(width) + "x" + std::to_string(height) + "-ru-";
    SCOPED_TRACE(tag);
    if (width == 360) {
      page("await window.__PELIO_IPC__.invoke('plugin:window|set_size', { label: 'main', value: { Logical: { width: 200, height: 150 } } }); return true;");
      ASSERT_TRUE(eventually([&] { return window()["width"] == 360 && window()["height"] == 400; })) << window().dump();
    }
    ASSERT_NO_FATAL_FAILURE(compact(width, height));

    // The node list's end: the last country's Connect, which connects to it and goes home.
    ASSERT_NO_FATAL_FAILURE(open_tab("countries"));
    ASSERT_TRUE(holds(testid("country-connect")));
    const std::string last_country = "[...document.querySelectorAll('[data-testid=country-connect]')].at(-1)";
    EXPECT_EQ(page("return " + last_control(tab_screen()) + " === " + last_country + ";"), json(true));
    ASSERT_EQ(wheel_to(last_country, tab_screen())["reachable"], true);
    shoot(tag + "countries-end");
    ASSERT_TRUE(wheel_and_click(last_country, tab_screen()));
    ASSERT_TRUE(holds(testid("mobile-dashboard") + ".dataset.tab === 'home' && " + card + " === 'connected'", 90s))
        << page("return [" + testid("mobile-dashboard") + ".dataset.tab, " + card + ", " + testid("connect-card") + "?.textContent];").dump()
        << log_tail(60);

    // The settings, while connected: Sign out at their end asks first (it asks only then); its
    // last answer, Cancel, keeps the user in.
    ASSERT_NO_FATAL_FAILURE(open_tab("settings"));
    ASSERT_TRUE(holds(testid("sign-out")));
    EXPECT_EQ(page("return " + last_control(tab_screen()) + " === " + testid("sign-out") + ";"), json(true));
    ASSERT_EQ(wheel_to(testid("sign-out"), tab_screen())["reachable"], true);
    shoot(tag + "settings-end");
    ASSERT_TRUE(wheel_and_click(testid("sign-out"), tab_screen()));
    ASSERT_TRUE(holds(testid("sign-out-confirm-cancel")));
    EXPECT_EQ(page("return " + last_control(tab_screen()) + " === " + testid("sign-out-confirm-cancel") + ";"), json(true));
    ASSERT_TRUE(wheel_and_click(testid("sign-out-confirm-cancel"), tab_screen()));
    ASSERT_TRUE(holds(testid("sign-out") + " && !" + testid("sign-out-confirm")));
    // The overlays the settings open, each to its end.
    for (const auto& [row, overlay] : std::vector<std::pair<std::string, std::string>>{
             {"row-orders", "orders-overlay"}, {"row-invite", "invite-overlay"}, {"row-notices", "notices-overlay"},
             {"row-traffic-log", "traffic-log-overlay"}, {"row-advanced-settings", "advanced-settings"}}) {
      ASSERT_NO_FATAL_FAILURE(overlay_end(row, overlay, tag));
    }

    ASSERT_NO_FATAL_FAILURE(disconnect_from_home(tag, width == 500));
    // The traffic card's details.
    ASSERT_TRUE(wheel_and_click(testid("traffic-card"), tab_screen()));
    ASSERT_TRUE(holds(testid("connection-details")));
    ASSERT_EQ(page(at_rest_script(testid("connection-details"))), json(true));
    ASSERT_NO_FATAL_FAILURE(reaches_the_end(testid("connection-details"), "connection-details"));
    shoot(tag + "connection-details-end");
    ASSERT_EQ(page("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;"), json(true));
    ASSERT_TRUE(holds("!" + testid("connection-details")));

    // The shop: its last plan, and that plan's page to its end.
    ASSERT_NO_FATAL_FAILURE(open_tab("shop"));
    ASSERT_TRUE(holds("document.querySelector('[data-step=select] [data-plan-id]')"));
    const std::string last_plan = "[...document.querySelectorAll('[data-step=select] [data-plan-id]')].at(-1)";
    EXPECT_EQ(page("return " + last_control(tab_screen()) + " === " + last_plan + ";"), json(true));
    ASSERT_EQ(wheel_to(last_plan, tab_screen())["reachable"], true);
    shoot(tag + "shop-end");
    ASSERT_TRUE(wheel_and_click(last_plan, tab_screen()));
    ASSERT_TRUE(holds("document.querySelector('[data-step=detail]')"));
    ASSERT_EQ(page(at_rest_script("document.querySelector('[data-step=detail]')")), json(true));
    ASSERT_NO_FATAL_FAILURE(reaches_the_end(tab_screen(), "plan details"));
    shoot(tag + "plan-end");
    ASSERT_TRUE(wheel_and_click("document.querySelector('[data-step=detail] button[aria-label=back]')", tab_screen()));
    ASSERT_TRUE(holds("document.querySelector('[data-step=select]') && !document.querySelector('[data-step=detail]')"));
    ASSERT_NO_FATAL_FAILURE(open_tab("home"));

    if (width == 500) {
      // 50 px higher, where the Disconnect was half covered: connected from home's own button.
      SCOPED_TRACE("500x450");
      ASSERT_NO_FATAL_FAILURE(compact(500, 450));
      ASSERT_TRUE(holds(testid("compact-connect-button"))) << page("return " + testid("mobile-dashboard") + "?.outerHTML.slice(0, 3000);").dump();
      ASSERT_TRUE(wheel_and_click(testid("compact-connect-button"), tab_screen()));
      ASSERT_TRUE(holds(card + " === 'connected'", 90s)) << pelio.output();
      ASSERT_NO_FATAL_FAILURE(open_tab("settings"));
      ASSERT_NO_FATAL_FAILURE(disconnect_from_home("compact-500x450-ru-", true));
    }
  }

  ASSERT_TRUE(control_.tray_menu("quit")) << control_.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

// The page's check of the tooltip the pointer resting on the first node's name brought: it shows
// the whole name, inside the window, clear of the node's row, and the row's Connect button is what
// lies at its own centre; and nothing on the page leaves its text to the window's own tooltip.
constexpr std::string_view hovered_node_script = R"JS(
    const out = [];
    for (const titled of document.querySelectorAll('[title]')) out.push(`a title: ${titled.outerHTML.slice(0, 80)}`);
    const row = document.querySelector('[data-testid="node-row"]');
    const name = row?.querySelector('[data-node-name]');
    const tip = document.querySelector('[role="tooltip"][data-side]');
    if (!row || !name || !tip) return [...out, `no ${!tip ? 'tooltip in the page' : 'node row'}`];
    if (tip.textContent !== name.textContent) out.push(`the tooltip says "${tip.textContent}"`);
    const t = tip.getBoundingClientRect(), r = row.getBoundingClientRect();
    const view = document.documentElement.getBoundingClientRect();
    if (t.left < 0 || t.top < 0 || t.right > view.right + 0.5 || t.bottom > view.bottom + 0.5) out.push('the tooltip is outside the window');
    if (t.left < r.right && r.left < t.right && t.top < r.bottom && r.top < t.bottom) out.push('the tooltip lies over the row');
    const connect = row.querySelector('button');
    const c = connect.getBoundingClientRect();
    const hit = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);
    if (getComputedStyle(connect).opacity === '0' || !connect.contains(hit)) out.push('the Connect button is not free under the pointer');
    return out;)JS";

// The real pointer resting on a node's name, in Russian, in windows of 1015 x 664 and 1366 x 768,
// dark and light: the page's tooltip shows the whole name beside the row, never over it, the row's
// Connect button stays free, and no tooltip of the window's own (the popup the toolkit draws under
// the pointer for a `title`, over half of that button) appears over the row.
TEST_F(ReadableWindow, ThePointerOnANodeShowsItsNameClearOfItsConnectButtonAndNoWindowTooltip) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in_in_london());
  PelioProcess& pelio = *pelio_;
  for (const auto& [width, height] : {std::pair{1015, 664}, std::pair{1366, 768}}) {
    for (const std::string theme : {"dark", "light"}) {
      const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-ru-" + theme;
      SCOPED_TRACE(name);
      // A reload opens the window at its first size: resized after it.
      ASSERT_TRUE(reload("localStorage.setItem('Pelio-language', 'ru'); localStorage.setItem('Pelio-theme-index', '" +
                         std::string(theme == "light" ? "10" : "0") + "');"));
      ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
      resize(width, height);
      ASSERT_TRUE(settles(testid("desktop-main") + " && " + testid("country-row")));
      ASSERT_TRUE(click("[data-testid=country-row]"));
      ASSERT_TRUE(settles("document.querySelector('[data-testid=node-row] [data-node-name]')"));
      // The pointer away first (on the product's name over the list), then on the node's name.
      const json rest = page("const b = " + testid("node-panel") + ".getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + 48 };");
      const auto [rx, ry] = on_screen(rest, "x", "y");
      ASSERT_TRUE(move_pointer(rx, ry));
      ASSERT_TRUE(settles("!document.querySelector('[role=tooltip]')"));
      const json at = page(R"JS(
        const b = document.querySelector('[data-testid=node-row] [data-node-name]').getBoundingClientRect();
        return { x: b.left + Math.min(24, b.width / 2), y: b.top + b.height / 2 };)JS");
      const auto [x, y] = on_screen(at, "x", "y");
      ASSERT_TRUE(move_pointer(x, y));
      // One tooltip or the other comes: the page's, or the window's own.
      EXPECT_TRUE(eventually([&] {
        return !popup_windows().empty() || page("return !!document.querySelector('[role=tooltip][data-side]');") == json(true);
      })) << "no tooltip at all";
      // Where the row stands on the screen, and what the window pops up over it.
      const json row = page(R"JS(
        const r = document.querySelector('[data-testid=node-row]').getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };)JS");
      const auto [left, top] = on_screen(row, "left", "top");
      const auto [right, bottom] = on_screen(row, "right", "bottom");
      for (const ScreenBox& popup : popup_windows()) {
        EXPECT_FALSE(popup.x < right && left < popup.x + popup.width && popup.y < bottom && top < popup.y + popup.height)
            << "the window's own tooltip at " << popup.x << "," << popup.y << " " << popup.width << "x" << popup.height
            << " over the node's row " << left << "," << top << "-" << right << "," << bottom;
      }
      EXPECT_EQ(page(std::string(hovered_node_script)), json::array());
      shoot("tooltip-node-" + name);
    }
  }
  ASSERT_TRUE(control_.tray_menu("quit")) << control_.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

}  // namespace
}  // namespace pelio::test