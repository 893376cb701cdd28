#pragma once
// The display's side of a desktop test under a virtual X server: the work area a window manager
// with a panel announces, and pointer clicks made as a user makes them (through the XTEST
// extension, so the toolkit sees real input).

#include <string>

typedef struct _XDisplay Display;

namespace pelio::test {

// A stand-in window manager's announcement of the work area: the check window of
// _NET_SUPPORTING_WM_CHECK, _NET_SUPPORTED naming _NET_WORKAREA, and _NET_WORKAREA itself, which
// programs read for the space that panels leave. Set before the program starts, so it finds a
// window manager there; removed again when destroyed.
class WorkAreaAnnouncer {
 public:
  WorkAreaAnnouncer();
  ~WorkAreaAnnouncer();
  WorkAreaAnnouncer(const WorkAreaAnnouncer&) = delete;
  WorkAreaAnnouncer& operator=(const WorkAreaAnnouncer&) = delete;

  // False when the display cannot be opened.
  bool ready() const { return display_ != nullptr; }
  // Announces a work area (as a panel that appears or changes its size does); false on failure.
  bool announce(int x, int y, int width, int height);

 private:
  Display* display_ = nullptr;
  unsigned long check_window_ = 0;
};

// Moves the pointer to (x, y) on the screen and clicks the left button there; false when the
// display or its XTEST extension is missing.
bool click_on_screen(int x, int y);

}  // namespace pelio::test
