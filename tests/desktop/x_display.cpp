/*
 * Plays the X server's side of a desktop test: it publishes window-manager properties, sends XTEST
 * input, lists pop-up windows and remaps keys. The free functions share no state: each opens its
 * own connection and closes it before returning. The two classes keep theirs for their lifetime,
 * since their destructors must undo what they changed on the server. A keycode from keycode_of,
 * taken before a KeyboardLayoutSwap, still names the same key for press_key during the swap.
 */
#include "desktop/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace pelio::test {

WorkAreaAnnouncer::WorkAreaAnnouncer() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  // A 1x1 window outside the screen and never mapped: it exists only to carry properties.
  const Window check = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
  check_window_ = check;
  const Atom check_atom = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  // Format 32 makes Xlib read an array of longs, which is why the address of a Window can be
  // passed as it is.
  XChangeProperty(display_, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  // The check window must name itself too: readers compare both properties to tell a running
  // window manager from a leftover on the root.
  XChangeProperty(display_, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const char name[] = "work-area-stand-in";
  // The length leaves out the terminating zero: 18 bytes of the 19 in the array.
  XChangeProperty(display_, check, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name), sizeof(name) - 1);
  const Atom supported[] = {XInternAtom(display_, "_NET_WORKAREA", False)};
  XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 1);
  // Starts with the whole screen as work area, as if no panel were there. The sync inside announce
  // also completes the requests above.
  announce(0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_)));
}

WorkAreaAnnouncer::~WorkAreaAnnouncer() {
  if (display_ == nullptr) return;
  const Window root = DefaultRootWindow(display_);
  // Properties on the root window outlive the client that set them, so later programs would still
  // find a window manager unless they are deleted here.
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
  // Waits until the server has handled the change. True therefore means the property is set, not
  // that a program has already reacted to it.
  XSync(display_, False);
  return true;
}

bool click_on_screen(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(display, &event, &error, &major, &minor) != False;
  if (ok) {
    // A button event carries no position and lands wherever the pointer is, so the motion has to
    // come first. Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

namespace {

// The display with XTEST, or null (closed again) without it.
Display* open_with_xtest() {
  // On success the caller owns the connection and has to close it.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display, &event, &error, &major, &minor) == False) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

}  // namespace

bool move_pointer(int x, int y) {
  Display* display = open_with_xtest();
  if (display == nullptr) return false;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

std::vector<ScreenBox> popup_windows() {
  std::vector<ScreenBox> found;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return found;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Lists only the root's direct children, bottom to top in stacking order, so the topmost pop-up
  // comes last in the result. Their coordinates are relative to the root and thus already screen
  // positions.
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
      if (attributes.override_redirect == False || attributes.map_state != IsViewable) continue;
      // Tiny windows are the toolkit's own helpers, never drawn over anything.
      if (attributes.width <= 1 || attributes.height <= 1) continue;
      found.push_back({attributes.x, attributes.y, attributes.width, attributes.height});
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

bool wheel_on_screen(int x, int y, int notches) {
  Display* display = open_with_xtest();
  if (display == nullptr) return false;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  // With -3 the loop clicks button 4 three times; with 0 it clicks nothing and only the pointer
  // moves.
  const unsigned button = notches > 0 ? 5 : 4;
  for (int i = 0; i < (notches > 0 ? notches : -notches); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

int keycode_of(const char* key) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const KeySym symbol = XStringToKeysym(key);
  // Zero is never a valid keycode, so it can stand for failure, and press_key refuses it.
  const int code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  XCloseDisplay(display);
  return code;
}

bool press_key(int keycode, bool with_control) {
  Display* display = open_with_xtest();
  if (display == nullptr) return false;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  // A missing Control key matters only when the shortcut needs it.
  const bool ok = (control != 0 || !with_control) && keycode > 0;
  if (ok) {
    // Control goes down before the key and up after it, so the key is typed with the modifier and
    // nothing stays held for later input.
    if (with_control) XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), True, CurrentTime);
    XTestFakeKeyEvent(display, static_cast<unsigned>(keycode), False, CurrentTime);
    if (with_control) XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return ok;
}

KeyboardLayoutSwap::KeyboardLayoutSwap(std::initializer_list<std::pair<const char*, const char*>> keys) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  // One failed key turns this false for good, yet the loop goes on: the other keys are still
  // swapped, and restored later.
  ready_ = true;
  for (const auto& [own, typed] : keys) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(own));
    const KeySym symbol = XStringToKeysym(typed);
    if (code == 0 || symbol == NoSymbol) {
      ready_ = false;
      continue;
    }
    int per_keycode = 0;
    KeySym* old = XGetKeyboardMapping(display_, code, 1, &per_keycode);
    if (old == nullptr) {
      ready_ = false;
      continue;
    }
    // Copied before the change, because Xlib's array is freed next and the destructor needs the
    // old symbols.
    saved_.push_back({code, per_keycode, std::vector<unsigned long>(old, old + per_keycode)});
    XFree(old);
    // Fills every level with the same symbol, so Shift makes no difference: with 4 symbols per
    // keycode, "Cyrillic_a" is written four times.
    std::vector<KeySym> replaced(static_cast<std::size_t>(per_keycode), symbol);
    XChangeKeyboardMapping(display_, code, per_keycode, replaced.data(), 1);
  }
  XSync(display_, False);
}

// The keyboard mapping belongs to the server and would outlast this connection. Only keys that
// were really changed are in the saved list, each put back with its former number of symbols.
KeyboardLayoutSwap::~KeyboardLayoutSwap() {
  if (display_ == nullptr) return;
  for (auto& entry : saved_) {
    std::vector<KeySym> symbols(entry.symbols.begin(), entry.symbols.end());
    XChangeKeyboardMapping(display_, entry.keycode, entry.per_keycode, symbols.data(), 1);
  }
  XSync(display_, False);
  XCloseDisplay(display_);
}

}  // namespace pelio::test
