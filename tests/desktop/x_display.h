#pragma once
// The display's side of a desktop test under a virtual X server: pointer clicks made as a user
// makes them (through the XTEST extension, so the toolkit sees real input).

namespace pelio::test {

// Moves the pointer to (x, y) on the screen and clicks the left button there; false when the
// display or its XTEST extension is missing.
bool click_on_screen(int x, int y);

}  // namespace pelio::test
