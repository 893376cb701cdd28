#pragma once
// The framework's window and web-view groups ("plugin:window|...", "plugin:webview|...") over
// the GTK windows: the title bar's controls, dragging, the monitor and scale queries and the
// window zoom that the pages use. A call names its window by the argument "label", or acts on
// the calling window.

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace pelio::desktop {

class WebWindow;

class WindowDirectory {
 public:
  virtual ~WindowDirectory() = default;
  virtual WebWindow* find_window(const std::string& label) = 0;
};

std::shared_ptr<Plugin> make_window_plugin(WindowDirectory& windows);
std::shared_ptr<Plugin> make_webview_plugin(WindowDirectory& windows);

}  // namespace pelio::desktop
