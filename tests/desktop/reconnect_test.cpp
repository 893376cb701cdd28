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

class Reconnect : public InstanceTest {};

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
  ASSERT_TRUE(sign_in(control, (*panel)->demo_account().email, (*panel)->demo_account().password)) << pelio.output();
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
