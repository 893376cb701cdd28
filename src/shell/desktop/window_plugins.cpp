/*
 * Answers page calls that read or change a GTK window and its web view. Two factory functions each
 * fill a map from command name to handler and hand it to the same plugin class, which finds the
 * handler, resolves the target window through the directory and passes the handler's answer to the
 * responder before returning. Sizes and positions cross this boundary in physical pixels, while
 * GTK works in logical ones, so handlers multiply by the integer scale factor on the way out.
 * Handlers call GTK directly, so invoke has to run on the GTK main thread.
 */
#include "shell/desktop/window_plugins.h"

#include <cmath>
#include <functional>
#include <map>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/desktop/web_window.h"

namespace pelio::desktop {
namespace {

// A "label" that is missing or not a string is no error: the call then acts on the window it came
// from.
std::string target_label(const Json& args, const Caller& caller) {
  if (args.is_object()) {
    auto it = args.find("label");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return caller.window;
}

// GDK reports logical units, so a monitor of 1920x1080 at scale 2 is answered as 3840x2160. A null
// monitor becomes JSON null, which lets callers pass on a failed lookup unchecked.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // Sizes and positions in physical pixels, as the pages expect of a monitor.
  return {{"name", model != nullptr ? Json(model) : Json(nullptr)},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"workArea",
           {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
            {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
          {"scaleFactor", static_cast<double>(scale)}};
}

using WindowCommand = std::function<CommandAnswer(WebWindow&, const Json& args)>;

// Holds one group's name and its handlers, which stay fixed after construction. The directory is
// kept by reference and must outlive the plugin.
class WindowGroupPlugin final : public Plugin {
 public:
  WindowGroupPlugin(std::string name, WindowDirectory& windows, std::map<std::string, WindowCommand, std::less<>> commands)
      : name_(std::move(name)), windows_(windows), commands_(std::move(commands)) {}

  std::string_view name() const override { return name_; }

  bool invoke(std::string_view command, const Json& args, const Caller& caller, Responder respond) override {
    // The map's transparent std::less<> lets a string_view be looked up without building a
    // std::string. An unknown command returns false before the window is looked up and without
    // touching the responder.
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    const std::string label = target_label(args, caller);
    WebWindow* window = windows_.find_window(label);
    // A missing window still counts as a handled command: the error is the single answer, and true
    // tells the caller not to answer again.
    if (window == nullptr) {
      respond(plugin_error("window not found: " + label));
      return true;
    }
    respond(it->second(*window, args));
    return true;
  }

 private:
  std::string name_;
  WindowDirectory& windows_;
  std::map<std::string, WindowCommand, std::less<>> commands_;
};

CommandAnswer null_answer() { return plugin_ok(nullptr); }

// GTK has a GdkWindow, and so frame extents, only once the widget is realized. Before that the
// outer size falls back to the size that gtk_window_get_size gives. At scale 2, 800x600 is
// answered as 1600x1200.
Json physical_size(WebWindow& w, bool outer) {
  int width = 0;
  int height = 0;
  if (outer && gtk_widget_get_window(GTK_WIDGET(w.gtk_window())) != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(w.gtk_window(), &width, &height);
  }
  return {{"width", width * w.scale_factor()}, {"height", height * w.scale_factor()}};
}

Json physical_position(WebWindow& w) {
  int x = 0;
  int y = 0;
  gtk_window_get_position(w.gtk_window(), &x, &y);
  return {{"x", x * w.scale_factor()}, {"y", y * w.scale_factor()}};
}

}  // namespace

std::shared_ptr<Plugin> make_window_plugin(WindowDirectory& windows) {
  std::map<std::string, WindowCommand, std::less<>> c;
  c["close"] = [](WebWindow& w, const Json&) {
    w.request_close();
    return null_answer();
  };
  c["minimize"] = [](WebWindow& w, const Json&) {
    w.minimize();
    return null_answer();
  };
  c["start_dragging"] = [](WebWindow& w, const Json&) {
    w.start_dragging();
    return null_answer();
  };
  // The inner assignment runs first and its result is copied, so both names run the same handler.
  c["internal_toggle_maximize"] = c["toggle_maximize"] = [](WebWindow& w, const Json&) {
    w.toggle_maximize();
    return null_answer();
  };
  c["set_size"] = [](WebWindow& w, const Json& args) {
    // {"value": {"Logical": {"width", "height"}}} or {"value": {"Physical": {...}}}
    const Json value = args.is_object() ? args.value("value", Json(nullptr)) : Json(nullptr);
    // Each step turns a wrong shape into null instead of calling value() on something that is no
    // object, which would throw. When both keys are present, Logical wins.
    const bool logical = value.is_object() && value.contains("Logical");
    const Json size = logical ? value["Logical"] : value.is_object() ? value.value("Physical", Json(nullptr)) : Json(nullptr);
    // The contains() tests must come before the indexing, because operator[] on a const Json
    // requires the key to exist.
    if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
        !size["height"].is_number()) {
      return plugin_error("invalid args `value` for command `set_size`: expected a Logical or Physical size");
    }
    // The window takes logical units, so only a Physical size is divided: 1600x1200 at scale 2
    // sets 800x600, while a Logical 800x600 passes unchanged. Halves round away from zero, so a
    // physical width of 1601 at scale 2 becomes 801.
    const double divisor = logical ? 1.0 : static_cast<double>(w.scale_factor());
    w.set_logical_size(static_cast<int>(std::lround(size["width"].get<double>() / divisor)),
                       static_cast<int>(std::lround(size["height"].get<double>() / divisor)));
    return null_answer();
  };
  // The cast makes the JSON number a floating one, as in monitor_json's scaleFactor.
  c["scale_factor"] = [](WebWindow& w, const Json&) { return plugin_ok(static_cast<double>(w.scale_factor())); };
  c["current_monitor"] = [](WebWindow& w, const Json&) {
    // An unrealized window has no GdkWindow and so no monitor of its own; the primary one stands
    // in, and the answer is null if the display names none.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                         : gdk_display_get_primary_monitor(display);
    return plugin_ok(monitor_json(monitor));
  };
  c["primary_monitor"] = [](WebWindow& w, const Json&) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // A display may have no primary monitor, as under Wayland; the first one is then reported, and
    // null remains only when there are no monitors.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return plugin_ok(monitor_json(monitor));
  };
  c["available_monitors"] = [](WebWindow& w, const Json&) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return plugin_ok(list);
  };
  c["is_maximized"] = [](WebWindow& w, const Json&) { return plugin_ok(w.is_maximized()); };
  c["is_minimized"] = [](WebWindow& w, const Json&) { return plugin_ok(w.is_minimized()); };
  c["is_visible"] = [](WebWindow& w, const Json&) { return plugin_ok(w.is_visible()); };
  c["is_focused"] = [](WebWindow& w, const Json&) { return plugin_ok(w.is_focused()); };
  c["is_decorated"] = [](WebWindow& w, const Json&) {
    // gboolean is an int, so without the cast the page would receive 0 or 1 instead of false or
    // true.
    return plugin_ok(static_cast<bool>(gtk_window_get_decorated(w.gtk_window())));
  };
  c["is_resizable"] = [](WebWindow& w, const Json&) {
    return plugin_ok(static_cast<bool>(gtk_window_get_resizable(w.gtk_window())));
  };
  c["title"] = [](WebWindow& w, const Json&) {
    // GTK returns null for a window whose title was never set; the page gets an empty string.
    const char* title = gtk_window_get_title(w.gtk_window());
    return plugin_ok(title != nullptr ? title : "");
  };
  c["inner_size"] = [](WebWindow& w, const Json&) { return plugin_ok(physical_size(w, false)); };
  c["outer_size"] = [](WebWindow& w, const Json&) { return plugin_ok(physical_size(w, true)); };
  c["inner_position"] = c["outer_position"] = [](WebWindow& w, const Json&) { return plugin_ok(physical_position(w)); };
  return std::make_shared<WindowGroupPlugin>("window", windows, std::move(c));
}

std::shared_ptr<Plugin> make_webview_plugin(WindowDirectory& windows) {
  std::map<std::string, WindowCommand, std::less<>> c;
  c["set_webview_zoom"] = [](WebWindow& w, const Json& args) {
    const Json value = args.is_object() ? args.value("value", Json(nullptr)) : Json(nullptr);
    // The type test comes first because get<double>() throws on a non-number. The accepted range
    // excludes 0 and includes 10: 0.5 and 10 pass, 0 and 10.5 are refused.
    if (!value.is_number() || value.get<double>() <= 0.0 || value.get<double>() > 10.0) {
      return plugin_error("invalid args `value` for command `set_webview_zoom`: expected a positive number");
    }
    webkit_web_view_set_zoom_level(w.web_view(), value.get<double>());
    return null_answer();
  };
  c["webview_size"] = [](WebWindow& w, const Json&) {
    GtkAllocation allocation{};
    // The allocation is in logical units and is scaled like the window sizes.
    gtk_widget_get_allocation(GTK_WIDGET(w.web_view()), &allocation);
    return plugin_ok({{"width", allocation.width * w.scale_factor()}, {"height", allocation.height * w.scale_factor()}});
  };
  c["webview_position"] = [](WebWindow&, const Json&) { return plugin_ok({{"x", 0}, {"y", 0}}); };
  // Developer tools are off in this program; the call is answered and does nothing.
  c["internal_toggle_devtools"] = [](WebWindow&, const Json&) { return null_answer(); };
  return std::make_shared<WindowGroupPlugin>("webview", windows, std::move(c));
}

}  // namespace pelio::desktop
