#pragma once
// The display's side of a desktop test under a virtual X server: the work area a window manager
// with a panel announces, and pointer clicks made as a user makes them (through the XTEST
// extension, so the toolkit sees real input).

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// Moves the pointer to (x, y) on the screen and presses nothing, as a user's pointer comes to rest
// over something; false when the display or XTEST is missing.
bool move_pointer(int x, int y);

// A window's place on the screen.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The windows shown now that the toolkit pops up over the others by itself (top-level windows that
// bypass the window manager: a tooltip of the web view's own, a menu). Empty when the display is
// missing.
std::vector<ScreenBox> popup_windows();

// Moves the pointer to (x, y) and turns the mouse wheel by `notches`: down (button 5) when
// positive, up (button 4) when negative, one press and release per notch, as a wheel mouse
// reports it. False when the display or XTEST is missing.
bool wheel_on_screen(int x, int y, int notches);

// The key that now types the X key name `key` (as XStringToKeysym reads it: "f", "2"), or 0 when
// none does or the display is missing.
int keycode_of(const char* key);

// Presses the key `keycode` and releases it, with Control held around it when `with_control`, as a
// user types a key or a shortcut; false when the display or XTEST is missing.
bool press_key(int keycode, bool with_control);

// Has the keyboard type as a Russian layout does on the keys given by their US names: each key
// gets the keysym (by X name, "Cyrillic_a") in place of its own, on every level, until the
// returned restorer is destroyed, which puts the old symbols back. The key's place (its keycode)
// stays, as it does when a user switches the layout.
class KeyboardLayoutSwap {
 public:
  KeyboardLayoutSwap(std::initializer_list<std::pair<const char*, const char*>> keys);
  ~KeyboardLayoutSwap();
  KeyboardLayoutSwap(const KeyboardLayoutSwap&) = delete;
  KeyboardLayoutSwap& operator=(const KeyboardLayoutSwap&) = delete;
  bool ready() const { return ready_; }

 private:
  Display* display_ = nullptr;
  bool ready_ = false;
  struct Saved {
    unsigned char keycode;
    int per_keycode;
    std::vector<unsigned long> symbols;
  };
  std::vector<Saved> saved_;
};

}  // namespace pelio::test
