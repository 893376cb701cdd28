// The window lifecycle, navigation and sessions of the in-app browser, over a fake window host.

#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "browser/session.h"
#include "browser/window.h"
#include "browser_fixture.h"

namespace pelio::test {

// Binding to port 0 makes the system choose a free port, whose number is read while the acceptor
// is still open. The fixture header only declares this method, so the other browser tests use this
// definition too.
std::uint16_t BrowserTest::closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

namespace {

using Browser = BrowserTest;

// The commands that need an open window. Tests loop over them to check that all six fail with the
// same message.
const std::vector<std::string> window_commands = {"browser_navigate", "browser_go_back", "browser_go_forward",
                                                  "browser_refresh",  "browser_get_url", "browser_execute_script"};

// Supplies the arguments a command requires, so that a loop over window_commands fails for want of
// a window and not for want of a url or script.
Json args_for(const std::string& command) {
  if (command == "browser_navigate") return {{"url", "https://example.com/"}};
  if (command == "browser_execute_script") return {{"script", "1"}};
  return Json::object();
}

TEST_F(Browser, StartsIdleWithDefaultsAndNoSessions) {
  EXPECT_EQ(ok("get_browser_status"), "idle");
  EXPECT_EQ(ok("is_browser_open"), false);
  EXPECT_EQ(ok("get_browser_session"), nullptr);
  EXPECT_EQ(ok("get_browser_session_history"), Json::array());
  for (const auto& command : window_commands) {
    EXPECT_EQ(runtime_error(command, args_for(command)), "No browser window is open") << command;
  }

  // The fixture's constructor has already replaced the proxy port in state_, so the defaults can
  // be seen only in a new state.
  auto fresh = std::make_shared<AppState>();
  Dispatcher dispatcher(fresh);
  EXPECT_EQ(dispatcher.invoke_and_wait("get_browser_config", Json::object())->text,
            R"({"proxy_host":"127.0.0.1","proxy_port":7890,"window_width":420.0,"window_height":650.0,)"
            R"("window_title":"Pelio Browser","devtools_enabled":false,"user_agent":null})");
}

// Without a core, the default port is only where a core would listen, and may be another
// program's: nothing is sent there. A port that was given is used.
TEST_F(Browser, WithoutACoreTheDefaultPortIsNotUsed) {
  auto fresh = std::make_shared<AppState>();
  // The new state gets a window host, so the refusal below cannot come from a missing one.
  auto host = std::make_shared<FakeWindowHost>();
  fresh->browser->set_window_host(host);
  Dispatcher dispatcher(fresh);
  const auto opened = dispatcher.invoke_and_wait("open_browser", Json{{"url", "https://example.com/"}});
  ASSERT_TRUE(opened && !opened->ok);
  const Json refusal = Json::parse(opened->text);
  EXPECT_EQ(refusal["code"], "E7002");
  EXPECT_EQ(refusal["message"], "The proxy core is not running");
  // A refusal for want of a core leaves the status idle, whereas a window that cannot be created
  // leaves an error in it.
  EXPECT_EQ(Json::parse(dispatcher.invoke_and_wait("get_browser_status", Json::object())->text), "idle");
  const Json check = Json::parse(dispatcher.invoke_and_wait("check_browser_proxy", Json::object())->text);
  EXPECT_EQ(check["available"], false);
  EXPECT_EQ(check["error"], "The proxy core is not running");

  // Nothing listens on this port either. What lifts the refusal is that a port was given, not that
  // a proxy answers there.
  ASSERT_TRUE(dispatcher.invoke_and_wait("update_browser_proxy_port", Json{{"port", closed_port()}})->ok);
  const auto reopened = dispatcher.invoke_and_wait("open_browser", Json{{"url", "https://example.com/"}});
  EXPECT_TRUE(reopened && reopened->ok) << (reopened ? reopened->text : "");
}

TEST_F(Browser, OpensAWindowThenFocusesItWhileItIsVisible) {
  const Json label = ok("open_browser");
  ASSERT_TRUE(label.is_string());
  const std::string first = label.get<std::string>();
  ASSERT_TRUE(first.starts_with("isolated_browser_"));
  EXPECT_EQ(ok("get_browser_status"), "open");
  EXPECT_EQ(ok("is_browser_open"), true);
  const Json session = ok("get_browser_session");
  EXPECT_EQ(session["domains"], Json::array());
  EXPECT_EQ(session["cleared"], false);
  // A session that has just started has had no activity, so both times are the same.
  EXPECT_EQ(session["created_at"], session["last_activity"]);

  ASSERT_EQ(host_->created().size(), 1u);
  const BrowserWindowOptions options = host_->created()[0];
  EXPECT_EQ(options.label, first);
  // An opening without a url starts on the blank page.
  EXPECT_EQ(options.url, "about:blank");
  EXPECT_EQ(options.title, "Pelio Browser");
  EXPECT_EQ(options.width, 420.0);
  EXPECT_EQ(options.height, 650.0);
  EXPECT_EQ(options.min_width, 360.0);
  EXPECT_EQ(options.min_height, 400.0);
  EXPECT_EQ(options.proxy_host, "127.0.0.1");
  EXPECT_EQ(options.proxy_port, state_->browser->config().proxy_port);
  // The proxy was down: a warning, and the window opened all the same.
  EXPECT_EQ(logs_.count(LogLevel::Warn, "Proxy not available: Connection failed: Connection refused"), 1u);

  // The visible window is kept and focused, and its label comes back. The session is not kept: the
  // first one moves to the history and a new one with another id takes its place.
  EXPECT_EQ(ok("open_browser", {{"url", "https://example.com/"}}), first);
  EXPECT_EQ(host_->created().size(), 1u);
  EXPECT_EQ(host_->window(first)->focused, 1);
  EXPECT_EQ(ok("get_browser_status"), "open");
  const Json history = ok("get_browser_session_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], session["id"]);
  EXPECT_NE(ok("get_browser_session")["id"], session["id"]);
  EXPECT_TRUE(logs_.contains("Browser window found: " + first + ", visible: true"));
}

TEST_F(Browser, AWindowClosedByHandFailsTheCommandsUntilTheNextOpening) {
  const std::string first = ok("open_browser", {{"url", "http://127.0.0.1:9/page"}}).get<std::string>();
  host_->close_by_hand(first);

  // This answer comes from the browser's own state, which has not yet noticed that the window is
  // gone. The commands below do look for the window, so they fail, but they leave the status open.
  EXPECT_EQ(ok("is_browser_open"), true);
  for (const auto& command : window_commands) {
    // "Browser window not found" means a label is stored but the host has no such window; with no
    // label at all the text is "No browser window is open".
    EXPECT_EQ(runtime_error(command, args_for(command)), "Browser window not found") << command;
  }
  EXPECT_EQ(ok("get_browser_status"), "open");

  // The next opening finds the window gone, resets the state and creates another, so the label
  // number goes up by one.
  const std::string second = ok("open_browser").get<std::string>();
  EXPECT_EQ(number_of(second), number_of(first) + 1);
  EXPECT_TRUE(logs_.contains("Browser window was closed externally, resetting state"));
  EXPECT_EQ(ok("get_browser_status"), "open");
}

TEST_F(Browser, AHiddenWindowIsClosedAndMadeAgain) {
  const std::string first = ok("open_browser").get<std::string>();
  host_->set_visible(first, false);
  const std::string second = ok("open_browser").get<std::string>();
  EXPECT_EQ(number_of(second), number_of(first) + 1);
  // The hidden window has to be closed by the browser itself, or it would live on beside its
  // replacement.
  EXPECT_EQ(host_->closed(), std::vector<std::string>{first});
  EXPECT_TRUE(logs_.contains("Browser window is hidden, destroying and recreating"));

  // A visibility query that fails counts as hidden.
  host_->fail_visibility = true;
  // The second window is in fact visible; only the query fails, and that is enough to have it
  // replaced.
  const std::string third = ok("open_browser").get<std::string>();
  EXPECT_EQ(number_of(third), number_of(second) + 1);
}

TEST_F(Browser, FailedOpeningsLeaveTheReasonInTheStatusAndUseALabelNumber) {
  struct Case {
    Json args;
    // Set only where the window host has to fail; the cases with a bad URL fail without its help.
    std::optional<std::string> create_error;
    std::string reason;
  };
  const Case cases[] = {
      {{{"url", "example.com"}}, std::nullopt, "Invalid URL: relative URL without a base"},
      {{{"url", "https://"}}, std::nullopt, "Invalid URL: empty host"},
      {Json::object(), "cannot open the display", "Failed to create browser window: cannot open the display"},
  };
  // The numbers are compared relative to this first label, so the test does not depend on where
  // the counting starts.
  std::uint32_t previous = number_of(ok("open_browser").get<std::string>());
  ok("close_browser");
  for (const auto& c : cases) {
    host_->create_error = c.create_error;
    EXPECT_EQ(runtime_error("open_browser", c.args), c.reason);
    EXPECT_EQ(ok("get_browser_status"), Json({{"error", c.reason}}));
    EXPECT_EQ(ok("is_browser_open"), false);
    EXPECT_FALSE(state_->browser->window_label().has_value());
    // The host must work again before the next opening, which shows that an error status does not
    // block a new attempt.
    host_->create_error.reset();
    const std::uint32_t next = number_of(ok("open_browser", {{"url", "https://example.com/"}}).get<std::string>());
    // If the last good label was 5, the failed attempt took 6 and this one gets 7, which is then
    // the starting point for the next case.
    EXPECT_EQ(next, previous + 2) << "the failed attempt took a number";
    previous = next;
    // Without closing, the next case would find a visible window and focus it instead of creating
    // one.
    ok("close_browser");
  }
  EXPECT_EQ(logs_.count(LogLevel::Error, "Failed to create browser window: cannot open the display"), 1u);
  // The status's text form in the log quotes the reason.
  host_->create_error = "a \"quoted\" reason";
  // The answer is not needed here. The call leaves the reason in the status, and the opening after
  // it logs that status as it begins.
  runtime_error("open_browser");
  host_->create_error.reset();
  ok("open_browser");
  EXPECT_TRUE(logs_.contains(
      R"(open_browser_window called, current status: Error("Failed to create browser window: a \"quoted\" reason"))"));
}

TEST_F(Browser, WithoutAWindowHostTheOpeningFailsAndTheStateStaysSound) {
  state_->browser->set_window_host(nullptr);
  const std::string reason = runtime_error("open_browser", {{"url", "https://example.com/"}});
  EXPECT_TRUE(reason.starts_with("Failed to create browser window: ")) << reason;
  EXPECT_EQ(ok("get_browser_status"), Json({{"error", reason}}));
  EXPECT_EQ(runtime_error("browser_get_url"), "No browser window is open");
  // Closing works without a window too, and takes the status from the error back to idle.
  EXPECT_EQ(ok("close_browser"), nullptr);
  EXPECT_EQ(ok("get_browser_status"), "idle");
}

// Two opens that overlap make one window: the second sees the opening under way.
TEST_F(Browser, ConcurrentOpensMakeOneWindow) {
  // The fake host keeps the first opening inside window creation until release_creation(), which
  // makes the overlap certain without any sleeping.
  host_->hold_creation();
  auto first = std::async(std::launch::async, [&] { return call("open_browser"); });
  // From here on the first opening has reached the host, so the checks below meet the "opening"
  // state and not the one before it.
  ASSERT_TRUE(host_->wait_creating(1));
  EXPECT_EQ(ok("get_browser_status"), "opening");
  EXPECT_EQ(runtime_error("open_browser"), "Browser is already opening");
  // The refused second request must not overwrite the status of the opening that is still running.
  EXPECT_EQ(ok("get_browser_status"), "opening");
  host_->release_creation();
  const CommandAnswer answer = first.get();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(host_->created().size(), 1u);
  EXPECT_EQ(ok("get_browser_status"), "open");
  // The label handed to the first caller is the one the browser has stored.
  EXPECT_EQ(Json::parse(answer.text).get<std::string>(), state_->browser->window_label().value_or(""));
  EXPECT_TRUE(logs_.contains("Browser is already opening, ignoring request"));
}

// Many openers at once, each starting from no window: exactly one creates, the rest either see
// the opening under way or the window it made.
TEST_F(Browser, ManyRacingOpensLeaveOneWindowAndOneLabel) {
  std::vector<std::future<CommandAnswer>> calls;
  // Uses call() and not ok(), because a racing opening may rightly be refused.
  for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, [&] { return call("open_browser"); }));
  std::set<std::string> labels;
  for (auto& c : calls) {
    const CommandAnswer answer = c.get();
    if (answer.ok) {
      labels.insert(Json::parse(answer.text).get<std::string>());
    } else {
      // The only failure allowed is meeting an opening under way. Those that come later succeed
      // with the existing window's label, which is why the set below holds one label.
      EXPECT_NE(answer.text.find("Browser is already opening"), std::string::npos) << answer.text;
    }
  }
  EXPECT_EQ(host_->created().size(), 1u);
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(ok("get_browser_status"), "open");
}

TEST_F(Browser, CloseEndsTheSessionAndResetsTheWindow) {
  // Closing when nothing is open succeeds, and the log says nothing of a closed window.
  EXPECT_EQ(ok("close_browser"), nullptr);
  EXPECT_FALSE(logs_.contains("Isolated browser window closed"));
  EXPECT_EQ(ok("get_browser_status"), "idle");

  const std::string label = ok("open_browser").get<std::string>();
  const Json session = ok("get_browser_session");
  // Empties the log so that the messages checked below can come only from this closing.
  logs_.clear();
  EXPECT_EQ(ok("close_browser"), nullptr);
  EXPECT_EQ(host_->closed(), std::vector<std::string>{label});
  EXPECT_TRUE(logs_.contains("Isolated browser window closed: " + label));
  EXPECT_TRUE(logs_.contains("Clearing browser session data: [All]"));
  EXPECT_TRUE(logs_.contains("Browser session data cleared"));
  EXPECT_EQ(ok("get_browser_session"), nullptr);
  EXPECT_EQ(ok("get_browser_status"), "idle");
  EXPECT_FALSE(state_->browser->window_label().has_value());
  // The ended session keeps the cleared flag it had: the clearing came after it ended.
  EXPECT_EQ(ok("get_browser_session_history").back(), session);

  ok("open_browser");
  logs_.clear();
  // Without clearing, the session still ends and joins the history, which then holds two, but its
  // data is left alone.
  ok("close_browser", {{"clearSession", false}});
  EXPECT_FALSE(logs_.contains("Browser session data cleared"));
  EXPECT_EQ(ok("get_browser_session_history").size(), 2u);

  EXPECT_FALSE(call("close_browser", {{"clearSession", "no"}}).ok);
  EXPECT_FALSE(call("open_browser", {{"url", 5}}).ok);
}

TEST_F(Browser, NavigationHandsTheEscapedUrlToThePageAndRecordsHosts) {
  const std::string label = ok("open_browser").get<std::string>();
  const Json started = ok("get_browser_session");

  struct Case {
    std::string url;
    std::string script;
  };
  // The script gets the URL as typed, with only the characters escaped that could end or break a
  // string in single quotes: quote, backslash, line breaks, and U+2028 and U+2029, given here as
  // UTF-8 bytes.
  const Case cases[] = {
      {"https://Example.COM/a", "window.location.href = 'https://Example.COM/a';"},
      {"https://example.com/b?q='x'\\y", R"(window.location.href = 'https://example.com/b?q=\'x\'\\y';)"},
      {"http://[::1]:8080/\r\n", "window.location.href = 'http://[::1]:8080/\\r\\n';"},
      {"https://a.test/\xE2\x80\xA8\xE2\x80\xA9", "window.location.href = 'https://a.test/\\u2028\\u2029';"},
      {"about:blank", "window.location.href = 'about:blank';"},
      {"other-page.html", "window.location.href = 'other-page.html';"},
      {"https://EXAMPLE.com/c", "window.location.href = 'https://EXAMPLE.com/c';"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok("browser_navigate", {{"url", c.url}}), nullptr) << c.url;
  const auto window = host_->window(label);
  ASSERT_TRUE(window);
  // An ASSERT, because the loop below indexes both lists by the same number.
  ASSERT_EQ(window->scripts.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(window->scripts[i], cases[i].script);

  const Json session = ok("get_browser_session");
  // Seven navigations leave three hosts, in the order first seen. Hosts are put in lower case, so
  // the three spellings of example.com count once; the port 8080 is dropped; about:blank and the
  // relative address add none.
  EXPECT_EQ(session["domains"], Json({"example.com", "[::1]", "a.test"}));
  // The times are compared as text, which follows time order when both have the same format. They
  // may be equal if the clock has not moved on between the two.
  EXPECT_GE(session["last_activity"].get<std::string>(), started["last_activity"].get<std::string>());
  EXPECT_TRUE(logs_.contains("Browser navigated to: https://Example.COM/a"));
}

TEST_F(Browser, ANavigationWithoutAWindowStillRecordsTheHost) {
  ok("open_browser");
  // Closing by hand leaves the label stored, so the command gets as far as looking for the window.
  host_->close_by_hand(*state_->browser->window_label());
  EXPECT_EQ(runtime_error("browser_navigate", {{"url", "https://visited.test/"}}), "Browser window not found");
  // The host is noted although the navigation failed, so the session lists addresses that were
  // asked for, not pages that were loaded.
  EXPECT_EQ(ok("get_browser_session")["domains"], Json({"visited.test"}));
  EXPECT_EQ(ok("get_browser_status"), "open");
}

TEST_F(Browser, ScriptsAndTheUrlQueryGoToThePage) {
  const std::string label = ok("open_browser").get<std::string>();
  EXPECT_EQ(ok("browser_get_url"), "about:blank");
  host_->set_url(label, "https://EXAMPLE.com:443/x");
  // The URL comes back in normal form: the host in lower case, and 443 left out as the default
  // port of https.
  EXPECT_EQ(ok("browser_get_url"), "https://example.com/x");

  ok("browser_go_back");
  ok("browser_go_forward");
  ok("browser_refresh");
  // An error thrown by the script stays in the page. The command reports only whether the script
  // could be handed over.
  ok("browser_execute_script", {{"script", "throw new Error('stays in the page')"}});
  EXPECT_EQ(host_->window(label)->scripts,
            std::vector<std::string>({"window.history.back();", "window.history.forward();", "window.location.reload();",
                                      "throw new Error('stays in the page')"}));

  host_->evaluate_error = "page is gone";
  EXPECT_EQ(runtime_error("browser_go_back"), "Failed to execute script: page is gone");
  EXPECT_EQ(runtime_error("browser_execute_script", {{"script", "1"}}), "Failed to execute script: page is gone");
  // Navigation also runs as a script but puts its own text before the host's error.
  EXPECT_EQ(runtime_error("browser_navigate", {{"url", "https://a.test/"}}), "Failed to navigate: page is gone");
  host_->url_error = "no page";
  EXPECT_EQ(runtime_error("browser_get_url"), "Failed to get URL: no page");
  // Failures of single page commands do not turn the browser's status into an error.
  EXPECT_EQ(ok("get_browser_status"), "open");
  EXPECT_FALSE(call("browser_execute_script").ok);
}

TEST_F(Browser, ClearingAllRunsTheScriptAndTheDataManager) {
  const std::string label = ok("open_browser").get<std::string>();
  // Leaving out dataTypes means All; an empty list, by contrast, means nothing.
  const Json result = ok("clear_browser_session");
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["cleaned_types"], Json({"All"}));
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_TRUE(result["timestamp"].get<std::string>().ends_with("Z"));
  const auto window = host_->window(label);
  ASSERT_EQ(window->scripts.size(), 1u);
  // The expected script comes from the same builder, so this checks which kinds were passed on;
  // the script's text has a test of its own below.
  const SessionDataType all[] = {SessionDataType::All};
  EXPECT_EQ(window->scripts[0], build_clear_session_script(all));
  ASSERT_EQ(window->cleared.size(), 1u);
  EXPECT_EQ(window->cleared[0], std::vector<SessionDataType>{SessionDataType::All});
  EXPECT_EQ(ok("get_browser_session")["cleared"], true);

  // The history keeps the flag; clearing the history leaves the current session alone.
  ok("close_browser");
  EXPECT_EQ(ok("get_browser_session_history").back()["cleared"], true);
  ok("open_browser");
  const Json current = ok("get_browser_session");
  EXPECT_EQ(ok("clear_browser_session_history"), nullptr);
  // The second call finds the history already empty and succeeds as well.
  EXPECT_EQ(ok("clear_browser_session_history"), nullptr);
  EXPECT_EQ(ok("get_browser_session_history"), Json::array());
  EXPECT_EQ(ok("get_browser_session"), current);
}

TEST_F(Browser, ClearingReadsTheKindsTolerantlyAndReportsFailedSteps) {
  const std::string label = ok("open_browser").get<std::string>();
  struct Case {
    Json types;
    Json cleaned;
  };
  // Names are accepted in any of these spellings, unknown ones are skipped without an error, and
  // the answer lists the kinds in the order they were asked for.
  const Case cases[] = {
      {Json({"COOKIES", "local_storage", "bogus"}), Json({"Cookies", "LocalStorage"})},
      {Json({"Cookies", "all", "History"}), Json({"Cookies", "All", "History"})},
      {Json({"sessionStorage", "indexed_db", "Cache", "cookies"}),
       Json({"SessionStorage", "IndexedDB", "Cache", "Cookies"})},
      {Json::array(), Json::array()},
      {Json({"nothing"}), Json::array()},
  };
  for (const auto& c : cases) {
    const Json result = ok("clear_browser_session", {{"dataTypes", c.types}});
    EXPECT_EQ(result["cleaned_types"], c.cleaned) << c.types;
    EXPECT_EQ(result["success"], true);
  }
  const auto scripts = host_->window(label)->scripts;
  // One script for each request, even where no kind was left to clear.
  ASSERT_EQ(scripts.size(), std::size(cases));
  const SessionDataType all[] = {SessionDataType::All};
  // The second case asked for Cookies, all and History, yet its script equals the one for All
  // alone.
  EXPECT_EQ(scripts[1], build_clear_session_script(all)) << "All stands for its five kinds alone";
  EXPECT_EQ(scripts[3], build_clear_session_script({}));
  EXPECT_EQ(ok("get_browser_session")["cleared"], true);

  host_->clear_error = "data manager refused";
  Json result = ok("clear_browser_session");
  // One failed step makes the whole result unsuccessful, though the command itself still answers
  // normally.
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["errors"], Json({"Site data clearing error: data manager refused"}));
  host_->clear_error.reset();

  host_->close_by_hand(label);
  result = ok("clear_browser_session", {{"dataTypes", {"cookies"}}});
  EXPECT_EQ(result["success"], false);
  // A single error: with the window gone, the failed script is reported and the site data step
  // adds nothing of its own.
  ASSERT_EQ(result["errors"].size(), 1u);
  EXPECT_EQ(result["errors"][0], "Script execution error: Browser window not found");
  // The list tells which kinds were requested, so it names Cookies even though the clearing
  // failed.
  EXPECT_EQ(result["cleaned_types"], Json({"Cookies"}));

  // Tolerance covers unknown names only. A bare string in place of the list, or a number inside
  // it, fails the command.
  EXPECT_FALSE(call("clear_browser_session", {{"dataTypes", "cookies"}}).ok);
  EXPECT_FALSE(call("clear_browser_session", {{"dataTypes", {1}}}).ok);
}

TEST_F(Browser, ClearingWithTheWindowClosedOnlyKeepsTheBooks) {
  ok("open_browser");
  ok("close_browser", {{"clearSession", false}});
  // Closing has ended the session, so one is started directly; this gives a current session with
  // no window, which open_browser would not leave behind.
  state_->browser->sessions().start();
  const Json result = ok("clear_browser_session");
  // No label is stored after a proper close, so there is no page to clear and no error. After a
  // closing by hand the label remains, and the same command reports a missing window.
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["cleaned_types"], Json({"All"}));
  EXPECT_EQ(ok("get_browser_session")["cleared"], true);
  // The one window ever made is gone from the host, so no page can have run a script for this
  // clearing.
  EXPECT_TRUE(host_->created().size() == 1 && !host_->window(host_->created()[0].label));
}

TEST(BrowserClearScript, AllClearsFiveKindsInsideAGuardedFunction) {
  // History beside All checks that All decides alone: the script must not mention History at all,
  // as a later check confirms.
  const SessionDataType all[] = {SessionDataType::All, SessionDataType::History};
  const std::string script = build_clear_session_script(all);
  EXPECT_TRUE(script.starts_with("(function () {\n'use strict';\ntry {\n// Clear cookies\n")) << script;
  EXPECT_TRUE(script.ends_with("})();"));
  const std::string in_order[] = {"// Clear cookies", "localStorage.clear();", "sessionStorage.clear();",
                                  "// Clear caches", "// Clear IndexedDB", "console.log(\"[Pelio] Session data cleared\");",
                                  "console.error(\"[Pelio] Failed to clear session data:\", e);"};
  std::size_t at = 0;
  for (const auto& part : in_order) {
    // Each search starts where the previous part was found, so the parts must follow one another
    // in this order and not merely be present.
    const auto found = script.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  EXPECT_EQ(script.find("History"), std::string::npos);
  // Cookies are removed by setting each to an empty value that expires now, for the path "/".
  EXPECT_NE(script.find("\"=;expires=\" + new Date().toUTCString() + \";path=/\""), std::string::npos);

  const SessionDataType history[] = {SessionDataType::History};
  // Asked for by itself, History adds just a remark to the script, since a page cannot erase it.
  EXPECT_NE(build_clear_session_script(history).find("// History cannot be cleared via JavaScript"), std::string::npos);
  // With no kinds the guarded function is still complete, so it can be run like any other and
  // merely logs its message.
  EXPECT_EQ(build_clear_session_script({}),
            "(function () {\n'use strict';\ntry {\nconsole.log(\"[Pelio] Session data cleared\");\n} catch (e) {\n"
            "console.error(\"[Pelio] Failed to clear session data:\", e);\n}\n})();");
}

}  // namespace
}  // namespace pelio::test
