#pragma once
// The shared parts of the desktop tests: an instance's folders in a temporary folder of the test's
// own, and the check that a started instance answers its test control.

#include <gtest/gtest.h>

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

}  // namespace pelio::test
