/*
 * Lets a test drive the running app over D-Bus: run scripts in its pages, read and move its
 * windows, use its tray icon and capture the screen. register_test_control exports one object
 * whose calls all arrive in handle_call, which finds what it needs through the TestControlTarget
 * and answers with JSON text, an empty reply or an error. Script calls and Settle answer later
 * from callbacks that carry the invocation along; the other calls answer before handle_call
 * returns. The environment readers further down yield nothing unless test_control_enabled() holds.
 */
#include "shell/desktop/test_control.h"

#include <cstdlib>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "pelio/build_settings.h"
#include "shell/desktop/status_notifier_tray.h"
#include "shell/desktop/web_window.h"

namespace pelio::desktop {
namespace {

// GDBus checks a call's arguments against this XML before handle_call runs, so the g_variant_get
// formats there rely on it unchecked. Change a signature in both places: 'sii' here pairs with
// "(&sii)" in MoveWindow. A method with no 'out' argument is answered with a null value, one with
// json through return_json.
constexpr const char* introspection = R"XML(<node>
  <interface name='com.tesk.Pelio.TestControl'>
    <method name='EvalJs'><arg type='s' name='label' direction='in'/><arg type='s' name='script' direction='in'/><arg type='s' name='json' direction='out'/></method>
    <method name='CallJs'><arg type='s' name='label' direction='in'/><arg type='s' name='body' direction='in'/><arg type='s' name='json' direction='out'/></method>
    <method name='Screenshot'><arg type='s' name='path' direction='in'/></method>
    <method name='WindowState'><arg type='s' name='label' direction='in'/><arg type='s' name='json' direction='out'/></method>
    <method name='MoveWindow'><arg type='s' name='label' direction='in'/><arg type='i' name='x' direction='in'/><arg type='i' name='y' direction='in'/></method>
    <method name='CloseWindow'><arg type='s' name='label' direction='in'/></method>
    <method name='TrayMenu'><arg type='s' name='id' direction='in'/></method>
    <method name='TrayPopup'><arg type='s' name='json' direction='out'/></method>
    <method name='Effects'><arg type='s' name='json' direction='out'/></method>
    <method name='Plugins'><arg type='s' name='json' direction='out'/></method>
    <method name='Settle'/>
  </interface>
</node>)XML";

// Sends the failure reply and, like every g_dbus_method_invocation_return call, uses up the
// caller's reference to the invocation, which must not be answered again afterwards.
void return_error(GDBusMethodInvocation* invocation, const std::string& text) {
  g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
}

void return_json(GDBusMethodInvocation* invocation, const std::string& json) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
}

// Common end of both script calls. It takes over `value` and `error`, frees whichever is set and
// sends the one reply the invocation is owed.
void finish_script(GDBusMethodInvocation* invocation, JSCValue* value, GError* error) {
  if (value == nullptr) {
    return_error(invocation, error != nullptr ? error->message : "script failed");
    if (error != nullptr) g_error_free(error);
    return;
  }
  // JSON has no undefined, so a script without a result is reported as null. The conversion can
  // also yield no text, for instance for a function, and that becomes null too.
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  return_json(invocation, json != nullptr ? json : "null");
  g_free(json);
  g_object_unref(value);
}

// `raw` is the invocation handed over by handle_call. Its reference was kept unanswered while the
// script ran, and finish_script spends it.
void eval_done(GObject* source, GAsyncResult* result, gpointer raw) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  finish_script(static_cast<GDBusMethodInvocation*>(raw), value, error);
}

// Each asynchronous WebKit call has to be completed by its own finish function, which is why this
// differs from eval_done.
void call_done(GObject* source, GAsyncResult* result, gpointer raw) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  finish_script(static_cast<GDBusMethodInvocation*>(raw), value, error);
}

// What a test reads of a window that is no WebWindow.
nlohmann::json other_window_state(GtkWindow* window, WebKitWebView* view) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  // A window may hold no web view, and a view that has loaded nothing has no address; both give an
  // empty string, since a JSON string cannot be built from a null pointer.
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const char* title = gtk_window_get_title(window);
  return {{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
          {"x", x},
          {"y", y},
          {"width", width},
          {"height", height},
          {"title", title != nullptr ? title : ""},
          {"uri", uri != nullptr ? uri : ""}};
}

// The popup menu as it stands on the screen: its place and each entry's label and place (a
// separator's label is empty).
nlohmann::json popup_state(GtkWidget* menu) {
  // Mapped means really on the screen. A closed menu yields just {"shown": false}, so a reader
  // must check that before looking for a place or entries.
  const bool shown = gtk_widget_get_mapped(menu);
  nlohmann::json state = {{"shown", shown}};
  GtkWidget* top = gtk_widget_get_toplevel(menu);
  GdkWindow* window = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  if (!shown || window == nullptr) return state;
  int x = 0, y = 0;
  // The origin is in screen coordinates, the basis for the entries' places below.
  gdk_window_get_origin(window, &x, &y);
  state["x"] = x;
  state["y"] = y;
  state["width"] = gdk_window_get_width(window);
  state["height"] = gdk_window_get_height(window);
  nlohmann::json entries = nlohmann::json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = children; at != nullptr; at = at->next) {
    auto* entry = GTK_WIDGET(at->data);
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(entry) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
    int ex = 0, ey = 0;
    // Gives the entry's corner relative to the menu's toplevel; adding the origin makes it a
    // screen position. With the origin at (100, 200) and an entry at (0, 28) inside, the result is
    // (100, 228), where a test can point the mouse.
    gtk_widget_translate_coordinates(entry, top, 0, 0, &ex, &ey);
    entries.push_back({{"label", label != nullptr ? label : ""},
                       {"x", x + ex},
                       {"y", y + ey},
                       {"width", gtk_widget_get_allocated_width(entry)},
                       {"height", gtk_widget_get_allocated_height(entry)}});
  }
  // Only the list is ours to free; the entries stay with the menu.
  g_list_free(children);
  state["entries"] = std::move(entries);
  return state;
}

// Picks the branch by method name. Every path must answer the invocation exactly once, or hand it
// to a callback that will, and then return. Strings read with "&s" are borrowed from `params` and
// are not freed here.
void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                 GDBusMethodInvocation* invocation, gpointer raw) {
  auto& target = *static_cast<TestControlTarget*>(raw);
  const std::string name = method;

  if (name == "EvalJs" || name == "CallJs") {
    const char* label = nullptr;
    const char* script = nullptr;
    g_variant_get(params, "(&s&s)", &label, &script);
    WebKitWebView* view = nullptr;
    // The app's own windows are looked up first, so a label known to both lookups means the
    // WebWindow.
    if (WebWindow* window = target.find_window(label)) {
      view = window->web_view();
    } else {
      view = target.find_other_window(label).view;
    }
    // Covers an unknown label as well as a window that has no web view.
    if (view == nullptr) return return_error(invocation, "no window " + std::string(label));
    // EvalJs yields the value of the script's last expression. CallJs runs the text as the body of
    // an async function, so it needs `return` for a result, may use `await`, and is answered once
    // the promise settles. The length -1 means the text ends at its null byte.
    if (name == "EvalJs") {
      webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, eval_done, invocation);
    } else {
      webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr, nullptr, call_done,
                                                     invocation);
    }
    return;
  }
  if (name == "Screenshot") {
    const char* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    GdkWindow* root = gdk_get_default_root_window();
    // Reads the root window, so the picture shows the whole screen with whatever covers the app.
    // The pixbuf is ours and is released once the save has been tried.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) return return_error(invocation, "cannot read the screen");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, path, "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
      // Copied before the error is freed, because the message belongs to it.
      const std::string text = error != nullptr ? error->message : "cannot save the screenshot";
      if (error != nullptr) g_error_free(error);
      return return_error(invocation, text);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "WindowState") {
    const char* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    WebWindow* window = target.find_window(label);
    if (window == nullptr) {
      // Windows of this kind get the shorter state, without fields such as zoom or focused.
      const auto other = target.find_other_window(label);
      if (other.window == nullptr) return return_error(invocation, "no window " + std::string(label));
      return return_json(invocation, other_window_state(other.window, other.view).dump());
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window->gtk_window(), &x, &y);
    gtk_window_get_size(window->gtk_window(), &width, &height);
    // "first_mapped" is null as long as the window reports no such size, so a test can tell that
    // from a size of zero.
    nlohmann::json state = {{"visible", window->is_visible()},
                            {"x", x},
                            {"y", y},
                            {"width", width},
                            {"height", height},
                            {"maximized", window->is_maximized()},
                            {"minimized", window->is_minimized()},
                            {"focused", window->is_focused()},
                            {"decorated", static_cast<bool>(gtk_window_get_decorated(window->gtk_window()))},
                            {"title", gtk_window_get_title(window->gtk_window())},
                            {"zoom", webkit_web_view_get_zoom_level(window->web_view())},
                            {"first_mapped", window->first_mapped_size()
                                                 ? nlohmann::json{{"width", window->first_mapped_size()->width},
                                                                  {"height", window->first_mapped_size()->height}}
                                                 : nlohmann::json(nullptr)},
                            {"uri", webkit_web_view_get_uri(window->web_view()) != nullptr
                                        ? webkit_web_view_get_uri(window->web_view())
                                        : ""}};
    return return_json(invocation, state.dump());
  }
  if (name == "MoveWindow") {
    const char* label = nullptr;
    int x = 0, y = 0;
    g_variant_get(params, "(&sii)", &label, &x, &y);
    WebWindow* window = target.find_window(label);
    if (window == nullptr) return return_error(invocation, "no window " + std::string(label));
    // The reply does not wait for the window manager to carry out the move; a test that reads the
    // place next should call Settle in between.
    window->move_to({x, y});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "CloseWindow") {
    const char* label = nullptr;
    g_variant_get(params, "(&s)", &label);
    if (WebWindow* window = target.find_window(label)) {
      window->request_close();
    } else if (GtkWindow* other = target.find_other_window(label).window) {
      // Goes through the window's normal close handling, as its close button would, so a handler
      // may still keep it open.
      gtk_window_close(other);
    } else {
      return return_error(invocation, "no window " + std::string(label));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "TrayMenu" || name == "TrayPopup") {
    StatusNotifierTray* tray = target.tray();
    // Checked before popup_menu() is used, which is null until the tray has been created.
    if (tray == nullptr || !tray->created()) return return_error(invocation, "no tray icon");
    if (name == "TrayPopup") return return_json(invocation, popup_state(tray->popup_menu()).dump());
    const char* id = nullptr;
    g_variant_get(params, "(&s)", &id);
    // A copy of our own, since the borrowed text belongs to the call, which is answered before the
    // entry is activated.
    const std::string entry = id;
    // Answer first: a quit from the tray ends the event loop before another reply could go out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    tray->activate_entry(entry);
    return;
  }
  if (name == "Plugins") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& plugin : target.plugin_names()) list.push_back(plugin);
    return return_json(invocation, list.dump());
  }
  if (name == "Effects") {
    nlohmann::json list = nlohmann::json::array();
    // With no recorder the answer is an empty list, the same as when nothing has been recorded.
    if (RecordingEffects* effects = target.recorded_effects()) {
      for (const auto& effect : effects->recorded()) {
        list.push_back({{"kind", effect.kind}, {"target", effect.target}, {"detail", effect.detail}});
      }
    }
    return return_json(invocation, list.dump());
  }
  if (name == "Settle") {
    // The round trip makes the display send every event it owes for the requests so far; they
    // wait in the toolkit's event source, which runs before an idle of lower priority, so the
    // answer leaves only after each of them was handled.
    gdk_display_sync(gdk_display_get_default());
    // GTK's events run at priority 0 and this idle at 200, and the lower number goes first.
    // Removing the source after one run keeps the invocation from being answered twice.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer raw) -> gboolean {
          g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(raw), nullptr);
          return G_SOURCE_REMOVE;
        },
        invocation, nullptr);
    return;
  }
  // GDBus turns away methods the XML does not name, so this is reached when a method was added
  // there without a branch here.
  return_error(invocation, "unknown method " + name);
}

}  // namespace

// Needs both a test-profile build and the variable set to exactly "1"; "true" or "01" leaves the
// control off. In any other build the environment is not even read.
bool test_control_enabled() {
  if (!build_settings::is_test_profile) return false;
  const char* flag = std::getenv("PELIO_TEST_CONTROL");
  return flag != nullptr && std::string_view(flag) == "1";
}

std::optional<std::string> test_start_page() {
  if (!test_control_enabled()) return std::nullopt;
  const char* value = std::getenv("PELIO_TEST_START_PAGE");
  if (value == nullptr) return std::nullopt;
  const std::string_view page = value;
  // Never a page from elsewhere, even in a test run: a local file, or the loopback address with a
  // port and nothing else before the path ("http://127.0.0.1:1@host/" names another host).
  if (page.starts_with("file:///")) return std::string(page);
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!page.starts_with(loopback)) return std::nullopt;
  const std::string_view rest = page.substr(loopback.size());
  // Finds the end of the port's digits. For "8080/a" it is 4 and the character there is '/', so
  // the page passes; for "1@host/" it is 1 and the '@' refuses it. With "8080" alone there is no
  // such character, and the page passes too.
  const std::size_t port_end = rest.find_first_not_of("0123456789");
  if (port_end == 0 || (port_end != std::string_view::npos && rest[port_end] != '/')) return std::nullopt;
  return std::string(page);
}

// An empty variable counts as unset, so a returned script always has text.
std::optional<std::string> test_page_script() {
  if (!test_control_enabled()) return std::nullopt;
  const char* value = std::getenv("PELIO_TEST_PAGE_SCRIPT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string test_control_path(const std::string& app_path) { return app_path + "/TestControl"; }

// Returns the registration id, or 0 on failure, with the reason dropped. `target` is kept as a
// bare pointer and must outlive the registration. Calls are delivered in the main context of the
// registering thread, which has to be GTK's own because handle_call touches widgets.
unsigned register_test_control(GDBusConnection* bus, const std::string& app_path, TestControlTarget& target) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
  if (node == nullptr) {
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  // The two null entries are the property getter and setter, which the interface does without as
  // it declares no properties.
  static const GDBusInterfaceVTable vtable = {handle_call, nullptr, nullptr, {}};
  const unsigned id = g_dbus_connection_register_object(bus, test_control_path(app_path).c_str(), node->interfaces[0],
                                                        &vtable, &target, nullptr, &error);
  // The registration holds its own reference to the interface description, so ours can go whether
  // or not it succeeded.
  g_dbus_node_info_unref(node);
  if (error != nullptr) g_error_free(error);
  return id;
}

}  // namespace pelio::desktop
