// The desktop client's window through sign-in, the account panel going away, and Disconnect /
// Connect again and again: the process (web engine included) lives through every cycle, each
// Connect reaches "connected" and its address lookups settle.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/instance_test.h"
#include "desktop/pelio_process.h"
#include "kit/answer_server.h"
#include "kit/temp_data_home.h"
#include "panel_double.h"

namespace pelio::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A page script that resolves once `condition` (an expression) holds, checked at every change
// of the document, or with its last value after `limit_ms`; the test control's calls are bounded,
// so a longer wait is several of these.
std::string wait_for(const std::string& condition, int limit_ms = 20000) {
  return "const holds = () => { try { return !!(" + condition + "); } catch { return false; } };\n" +
         "if (holds()) return true;\n"
         "return await new Promise((resolve) => {\n"
         "  const observer = new MutationObserver(() => { if (holds()) finish(true); });\n"
         "  const timer = setTimeout(() => finish(holds()), " + std::to_string(limit_ms) + ");\n"
         "  const finish = (value) => { observer.disconnect(); clearTimeout(timer); resolve(value); };\n"
         "  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });\n"
         "});";
}

std::string by_id(const std::string& id) { return "document.querySelector('[data-testid=\"" + id + "\"]')"; }

class Reconnect : public InstanceTest {
 protected:
  // Waits for `condition` in the page for up to `limit`, in bounded calls; false when it never
  // held or the page stopped answering.
  bool page_reaches(TestControl& control, const std::string& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = control.call_async(wait_for(condition));
      if (!answer) return false;
      if (*answer == "true") return true;
    }
    return false;
  }

  // Clicks the button once it is on the screen and enabled.
  bool click(TestControl& control, const std::string& id) {
    if (!page_reaches(control, by_id(id) + " && !" + by_id(id) + ".disabled")) return false;
    return control.call_async("const b = " + by_id(id) + "; if (!b) return false; b.click(); return true;") ==
           std::optional<std::string>("true");
  }

  std::string card_state(TestControl& control) {
    return control.eval(by_id("connection-card") + "?.getAttribute('data-state') ?? 'none'").value_or("\"gone\"");
  }
};

TEST_F(Reconnect, DisconnectAndConnectTenTimesWithThePanelStoppedKeepsTheWindowAlive) {
  auto panel = panel_double::PanelDouble::start();
  ASSERT_TRUE(panel) << panel.error();
  ASSERT_EQ(setenv("PELIO_OSS_LINKS", (*panel)->oss_links_env().c_str(), 1), 0);
  // The address lookups answer from loopback, as the public services would.
  AnswerServer lookups;
  lookups.set("/direct", {200, R"({"ip":"36.110.10.20","country":"China","country_code":"CN","city":"Beijing","isp":"Direct Test ISP"})", "application/json"});
  lookups.set("/proxy", {200, R"({"ip":"133.242.10.20","country":"Japan","country_code":"JP","city":"Tokyo","isp":"Proxy Test ISP"})", "application/json"});
  ASSERT_EQ(setenv("PELIO_IP_DIRECT_SERVICES", lookups.url("/direct").c_str(), 1), 0);
  ASSERT_EQ(setenv("PELIO_IP_PROXY_SERVICES", lookups.url("/proxy").c_str(), 1), 0);

  TestControl control(home_);
  PelioProcess pelio(home_, dir_.path() / "pelio.log");
  ASSERT_TRUE(answers(control, pelio));

  // Sign in through the form, as a user does.
  ASSERT_TRUE(page_reaches(control, by_id("email-input"))) << pelio.output();
  const auto demo = (*panel)->demo_account();
  const std::string fill = fill_input_script;
  ASSERT_TRUE(control.call_async(fill + "fill('email-input', " + json(demo.email).dump() + "); " + by_id("next") +
                                 ".click(); return true;"));
  ASSERT_TRUE(page_reaches(control, by_id("password-input")));
  ASSERT_TRUE(control.call_async(fill + "fill('password-input', " + json(demo.password).dump() + "); " +
                                 by_id("sign-in") + ".click(); return true;"));
  ASSERT_TRUE(page_reaches(control, by_id("desktop-main"))) << pelio.output();
  // Signed in, the page starts the core by itself; a Connect pressed while that start runs is
  // another story. Here the first Connect waits for the core.
  ASSERT_EQ(control.call_async(R"JS(
    const ipc = window.__PELIO_IPC__;
    return await new Promise(async (resolve) => {
      let stop = () => {};
      const timer = setTimeout(() => { stop(); resolve(false); }, 25000);
      const done = () => { clearTimeout(timer); stop(); resolve(true); };
      stop = await ipc.listen('core-status-change', (e) => { if (e.payload && e.payload.coreRunning) done(); });
      if ((await ipc.invoke('get_core_status')).running) done();
    });)JS"),
            std::optional<std::string>("true"))
      << control.last_error() << "\n" << pelio.output();
  ASSERT_TRUE(page_reaches(control, by_id("connect-button") + " || " + by_id("disconnect-button")));
  if (card_state(control) != "\"connected\"") {
    ASSERT_TRUE(click(control, "connect-button"));
  }
  ASSERT_TRUE(page_reaches(control, by_id("connection-card") + ".dataset.state === 'connected'")) << card_state(control);

  // The panel goes away while signed in; everything after runs without it.
  (*panel)->stop();

  const std::string lookups_settled = "(() => { const ip = " + by_id("proxy-ip") +
                                      "; return ip && (ip.dataset.lookup === 'failed' || ip.textContent.trim() !== '...'); })()";
  for (int cycle = 1; cycle <= 10; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(click(control, "disconnect-button")) << card_state(control);
    ASSERT_TRUE(page_reaches(control, by_id("connection-card") + ".dataset.state === 'disconnected' && " +
                                          by_id("connect-button")))
        << card_state(control);
    ASSERT_TRUE(click(control, "connect-button"));
    ASSERT_TRUE(page_reaches(control, by_id("connection-card") + ".dataset.state === 'connected'"))
        << card_state(control) << "\n" << pelio.output();
    // The lookups and the events they send to the page come right after "connected".
    ASSERT_TRUE(page_reaches(control, lookups_settled)) << pelio.output();
    ASSERT_TRUE(pelio.running()) << pelio.output();
  }
  EXPECT_EQ(control.eval(by_id("proxy-ip") + ".textContent"), std::optional<std::string>("\"133.242.***.***\""))
      << "the last lookup went through the core";

  ASSERT_TRUE(click(control, "disconnect-button"));
  ASSERT_TRUE(page_reaches(control, by_id("connection-card") + ".dataset.state === 'disconnected'"));
  ASSERT_TRUE(control.tray_menu("quit")) << control.last_error();
  EXPECT_EQ(pelio.wait_exit(60s), 0) << pelio.output();
}

}  // namespace
}  // namespace pelio::test
