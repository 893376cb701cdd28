#include "desktop/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pelio::test {

WorkAreaAnnouncer::WorkAreaAnnouncer() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  const Window check = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
  check_window_ = check;
  const Atom check_atom = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(display_, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  XChangeProperty(display_, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const char name[] = "work-area-stand-in";
  XChangeProperty(display_, check, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof(name) - 1);
  const Atom supported[] = {XInternAtom(display_, "_NET_WORKAREA", False)};
  XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 1);
  announce(0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_)));
}

WorkAreaAnnouncer::~WorkAreaAnnouncer() {
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  for (const char* name : {"_NET_WORKAREA", "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK"}) {
    XDeleteProperty(display_, root, XInternAtom(display_, name, False));
  }
  XDestroyWindow(display_, check_window_);
  XCloseDisplay(display_);
}

bool WorkAreaAnnouncer::announce(int x, int y, int width, int height) {
  if (display_ == nullptr) return false;
  const long area[] = {x, y, width, height};  // CARDINAL[4] of desktop 0, as longs for Xlib
  XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  XSync(display_, False);
  return true;
}

bool click_on_screen(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(display, &event, &error, &major, &minor) != False;
  if (ok) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

}  // namespace pelio::test
