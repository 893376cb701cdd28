#pragma once
// The shared parts of the desktop tests: an instance's folders in a temporary folder of the test's
// own, and the check that a started instance answers its test control.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "desktop/pelio_process.h"
#include "kit/temp_data_home.h"

namespace pelio::test {

// Whether the instance `process` runs answers `control` with its page's bridge in place; on a
// time-out, says why with the instance's output.
inline ::testing::AssertionResult answers(TestControl& control, const PelioProcess& process) {
  if (control.wait_ready()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << control.last_error() << "\n" << process.output();
}

// A test of one instance whose folders live under `dir_`, removed after the test.
class InstanceTest : public ::testing::Test {
 protected:
  TempDir dir_;
  PelioHome home_{dir_.path()};
};

// A page script defining fill(testid, value): types into a form field as a user would, so the
// page's own input handlers see the change.
inline constexpr const char* fill_input_script = R"JS(
    const fill = (id, value) => {
      const input = document.querySelector(`[data-testid="${id}"]`);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };)JS";

// A page script that resolves once `condition` (an expression) holds, checked at every change
// of the document, or with its last value after `limit_ms`; the test control's calls are bounded,
// so a longer wait is several of these.
inline std::string wait_for(const std::string& condition, int limit_ms = 20000) {
  return "const holds = () => { try { return !!(" + condition + "); } catch { return false; } };\n" +
         "if (holds()) return true;\n"
         "return await new Promise((resolve) => {\n"
         "  const observer = new MutationObserver(() => { if (holds()) finish(true); });\n"
         "  const timer = setTimeout(() => finish(holds()), " + std::to_string(limit_ms) + ");\n"
         "  const finish = (value) => { observer.disconnect(); clearTimeout(timer); resolve(value); };\n"
         "  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });\n"
         "});";
}

inline std::string by_id(const std::string& id) { return "document.querySelector('[data-testid=\"" + id + "\"]')"; }

// Waits for `condition` in the page for up to `limit`, in bounded calls; false when it never held
// or the page stopped answering.
inline bool page_reaches(TestControl& control, const std::string& condition,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = control.call_async(wait_for(condition));
    if (!answer) return false;
    if (*answer == "true") return true;
  }
  return false;
}

// Clicks the button once it is on the screen and enabled.
inline bool click(TestControl& control, const std::string& id) {
  if (!page_reaches(control, by_id(id) + " && !" + by_id(id) + ".disabled")) return false;
  return control.call_async("const b = " + by_id(id) + "; if (!b) return false; b.click(); return true;") ==
         std::optional<std::string>("true");
}

// The connection card's state ("connected", "disconnected", ...), "none" without a card.
inline std::string card_state(TestControl& control) {
  return control.eval(by_id("connection-card") + "?.getAttribute('data-state') ?? 'none'").value_or("\"gone\"");
}

// Signs in through the form, as a user does, and waits for the main screen.
inline bool sign_in(TestControl& control, const std::string& email, const std::string& password) {
  const std::string fill = fill_input_script;
  return page_reaches(control, by_id("email-input")) &&
         control.call_async(fill + "fill('email-input', " + nlohmann::json(email).dump() + "); " + by_id("next") +
                            ".click(); return true;") &&
         page_reaches(control, by_id("password-input")) &&
         control.call_async(fill + "fill('password-input', " + nlohmann::json(password).dump() + "); " +
                            by_id("sign-in") + ".click(); return true;") &&
         page_reaches(control, by_id("desktop-main"));
}

}  // namespace pelio::test
