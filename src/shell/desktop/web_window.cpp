#include "shell/desktop/web_window.h"

#include <filesystem>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/desktop/bridge_scripts.h"
#include "utils/log.h"
#include "utils/private_file.h"

namespace pelio::desktop {
namespace {

constexpr std::string_view log_target = "pelio_lib::shell::desktop";

// Whether the machine has a GPU the web view could draw with (a DRM render node).
bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The origin part of a URI: scheme://host[:port].
std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr) {
    origin = std::string(scheme) + "://" + host;
    if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& protocol = *static_cast<const PageProtocol*>(user_data);
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  const std::string uri = raw_uri != nullptr ? raw_uri : "";
  const std::string own(page_origin);
  // Only our own host is served; the path keeps its query, as the page sent it.
  const bool ours = uri.starts_with(own) && (uri.size() == own.size() || uri[own.size()] == '/' ||
                                             uri[own.size()] == '?' || uri[own.size()] == '#');
  if (!ours) {
    fail_request(request, "unknown host: " + uri);
    return;
  }
  std::string path = uri.substr(own.size());
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string origin = view != nullptr ? origin_of(webkit_web_view_get_uri(view)) : std::string();
  if (origin.empty()) origin = own;
  auto answer = protocol(path, origin);
  if (!answer) {
    fail_request(request, answer.error());
    return;
  }
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (!answer->allow_origin.empty()) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", answer->allow_origin.c_str());
  }
  for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

WebEnvironment::WebEnvironment(const std::filesystem::path& data_dir, PageProtocol protocol)
    : protocol_(std::make_shared<PageProtocol>(std::move(protocol))) {
  // Web storage lives under the data folder, so each data folder has its own pages' storage.
  // Its folders are made and checked as the client's own first: a link planted there (or a
  // folder of another account) is refused, and the pages then keep their storage in memory for
  // this run instead of writing through it. The engine then writes by name anywhere below, so
  // what another account left inside while the folder was open (a link to a file of the user's,
  // a pipe, its own files) is taken out before the engine is given the folder; one that could not
  // all be looked through is not given to it for this run.
  const auto storage = data_dir / "webview";
  WebKitWebsiteDataManager* data = nullptr;
  auto checked = create_private_folder_below(data_dir, storage / "data");
  if (checked) checked = create_private_folder_below(data_dir, storage / "cache");
  const auto keep = [this](LogLevel level, std::string line) { early_lines_.emplace_back(level, std::move(line)); };
  if (checked && !remove_foreign_entries(storage, keep)) {
    checked = std::unexpected("what another account left in " + storage.string() + " could not all be removed");
  }
  if (checked) {
    data = webkit_website_data_manager_new("base-data-directory", (storage / "data").c_str(), "base-cache-directory",
                                           (storage / "cache").c_str(), nullptr);
  } else {
    keep(LogLevel::Error, "The web view's storage folder is refused; pages keep nothing past this run: " + checked.error());
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, std::string(page_scheme).c_str(), serve_page_request,
                                         protocol_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so the pages get the APIs of a secure context; CORS-enabled, so module scripts and
  // fetches of the pages' own files work.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(page_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(page_scheme).c_str());
}

WebEnvironment::~WebEnvironment() {
  if (context_ != nullptr) g_object_unref(context_);
}

void WebEnvironment::log_early_lines() {
  for (auto& [level, line] : std::exchange(early_lines_, {})) log_event(level, "pelio_lib::shell::webview", line);
}

struct WebWindow::Signals {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    return w->owner_.window_close_requested(w->label_) ? TRUE : FALSE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    // The display reports focus after the fact: a window hidden again right after it was shown
    // still hears of the focus its showing gave it. A hidden window has no focus to gain, and
    // passing it on would tell the pages the window is visible while it sits in the tray.
    if (!gtk_widget_get_visible(widget)) return FALSE;
    w->owner_.window_focus_changed(w->label_, true);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->owner_.window_focus_changed(w->label_, false);
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->window_state_ = event->new_window_state;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    constexpr unsigned not_normal =
        GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    if ((w->current_state() & not_normal) == 0 && gtk_widget_get_visible(widget)) {
      int x = 0;
      int y = 0;
      gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
      w->last_normal_ = WindowPosition{x, y};
    }
    return FALSE;
  }

  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (w->maps_due_ > 0) --w->maps_due_;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!w->first_mapped_ && gdk != nullptr) {
      w->first_mapped_ = WindowSize{gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
    }
    return FALSE;
  }

  // The desktop announces a new work area on the root window; the look at it waits for the
  // changes of one moment to be in (a panel sets its area per desktop, one after another).
  static GdkFilterReturn on_root_event(GdkXEvent* raw, GdkEvent*, gpointer self) {
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    auto* w = static_cast<WebWindow*>(self);
    const std::string_view name =
        gdk_x11_get_xatom_name_for_display(gtk_widget_get_display(w->window_), event->xproperty.atom);
    if ((name == "_NET_WORKAREA" || name.starts_with("_GTK_WORKAREAS_D")) && w->work_area_check_ == 0) {
      w->work_area_check_ = g_idle_add(
          [](gpointer raw_self) -> gboolean {
            auto* window = static_cast<WebWindow*>(raw_self);
            window->work_area_check_ = 0;
            window->follow_work_area();
            return G_SOURCE_REMOVE;
          },
          w);
    }
    return GDK_FILTER_CONTINUE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    w->owner_.window_scale_changed(w->label_, gtk_widget_get_scale_factor(w->window_));
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
      ++w->page_;
      w->owner_.window_page_replaced(w->label_);
    }
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    const bool is_text = jsc_value_is_string(value);
    std::string message;
    if (is_text) {
      char* text = jsc_value_to_string(value);
      message = text != nullptr ? text : "";
      g_free(text);
    }
    // The message's reply is given here, while the engine's script context of the message is
    // the one in use; nothing of it is kept (see bridge_scripts.h). The answer follows as a
    // script, to this page only: one that was replaced meanwhile never gets it.
    if (!is_text) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
      return TRUE;
    }
    JSCValue* received = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, received);
    g_object_unref(received);
    auto answered = std::make_shared<bool>(false);
    BridgeReply send = [window = std::weak_ptr<WebWindow*>(w->self_), page = w->page_, answered](std::string reply_json) {
      if (*answered) return;
      *answered = true;
      auto alive = window.lock();
      if (!alive || (*alive)->page_ != page) return;
      (*alive)->run_in_bridge_world(deliver_answer_call(reply_json));
    };
    w->owner_.window_call(w->label_, w->page_origin_now(), message, std::move(send));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // Links that target a new window leave the application: the system's handler opens them
    // (web addresses, mail and telephone links only).
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) {
      const std::string target = uri;
      if (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:") ||
          target.starts_with("tel:")) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
          log_warn(log_target, "Failed to open link", {{"error", error->message}});
          g_error_free(error);
        }
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
};

WebWindow::WebWindow(WebEnvironment& environment, const WindowDeclaration& declaration, WebWindowOwner& owner)
    : label_(declaration.label), owner_(owner) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, bridge_world);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                   G_CALLBACK(Signals::on_message), this);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      bridge_world_script(page_origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* page = webkit_user_script_new(page_world_script(page_origin).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !declaration.javascript_disabled);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU the compositor's GL runs on the CPU: every frame after a click then costs
  // about three times the plain drawing path (measured by bench/window_click.mjs), so the
  // pages are drawn without it there. With a GPU, WebKit keeps its own choice.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", environment.context(),
                                       "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // The dark background of the pages, so nothing flashes white before they draw.
  GdkRGBA background{24.0 / 255, 22.0 / 255, 33.0 / 255, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, declaration.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(declaration.width), static_cast<int>(declaration.height));
  gtk_window_set_resizable(window, declaration.resizable);
  if (declaration.min_width > 0 || declaration.min_height > 0) {
    GdkGeometry minimum{};
    minimum.min_width = static_cast<int>(declaration.min_width);
    minimum.min_height = static_cast<int>(declaration.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window, declaration.decorations);
  gtk_window_set_deletable(window, declaration.closable);
  gtk_window_set_skip_taskbar_hint(window, declaration.skip_taskbar);
  gtk_window_set_keep_above(window, declaration.always_on_top);
  gtk_window_set_keep_below(window, declaration.always_on_bottom);
  gtk_window_set_accept_focus(window, declaration.focusable);
  gtk_window_set_focus_on_map(window, declaration.focus);
  if (declaration.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (declaration.maximized) gtk_window_maximize(window);
  if (declaration.fullscreen) gtk_window_fullscreen(window);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(Signals::on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::on_state), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(Signals::on_map), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(Signals::on_scale), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::on_decide_policy), this);
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) {
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, Signals::on_root_event, this);
  }
}

WebWindow::~WebWindow() {
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) {
    gdk_window_remove_filter(gdk_screen_get_root_window(gtk_widget_get_screen(window_)), Signals::on_root_event, this);
  }
  if (work_area_check_ != 0) g_source_remove(work_area_check_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  if (content != nullptr) g_signal_handlers_disconnect_by_data(content, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

GtkWindow* WebWindow::gtk_window() const { return GTK_WINDOW(window_); }

void WebWindow::load(std::string_view url) {
  std::string target(url);
  if (target.find("://") == std::string::npos) {
    target = std::string(page_origin) + "/" + (target.starts_with('/') ? target.substr(1) : target);
  }
  webkit_web_view_load_uri(view_, target.c_str());
}

void WebWindow::add_page_script(std::string_view script) {
  WebKitUserScript* added = webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), added);
  webkit_user_script_unref(added);
}

std::string WebWindow::page_origin_now() const { return origin_of(webkit_web_view_get_uri(view_)); }

bool WebWindow::show() {
  if (!gtk_widget_get_visible(window_)) ++maps_due_;
  gtk_widget_show(window_);
  return true;
}

bool WebWindow::hide() {
  gtk_widget_hide(window_);
  return true;
}

bool WebWindow::focus() {
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return true;
}

bool WebWindow::set_decorations(bool on) {
  gtk_window_set_decorated(GTK_WINDOW(window_), on);
  return true;
}

bool WebWindow::is_visible() const { return gtk_widget_get_visible(window_); }

unsigned WebWindow::current_state() const {
  // Until the display has mapped the window again, an unmapping it reports belongs to an earlier
  // hide, yet the toolkit takes it for a minimise because the window is already shown on its
  // side; the focus the hide took away would then read as lost while minimised.
  return maps_due_ > 0 ? window_state_ & ~static_cast<unsigned>(GDK_WINDOW_STATE_ICONIFIED) : window_state_;
}

bool WebWindow::is_minimized() const { return (current_state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool WebWindow::is_maximized() const { return gtk_window_is_maximized(GTK_WINDOW(window_)); }

bool WebWindow::is_focused() const { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); }

void WebWindow::request_close() { gtk_window_close(GTK_WINDOW(window_)); }

void WebWindow::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

void WebWindow::toggle_maximize() {
  if (!gtk_window_get_resizable(GTK_WINDOW(window_))) return;
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void WebWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void WebWindow::move_to(WindowPosition position) {
  gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
  if (!is_maximized() && !is_minimized()) last_normal_ = position;
}

void WebWindow::set_logical_size(int width, int height) {
  if (width <= 0 || height <= 0) return;
  gtk_window_resize(GTK_WINDOW(window_), width, height);
}

std::optional<WindowSize> WebWindow::screen_work_area() const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* monitor = nullptr;
  if (gdk != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else if (last_normal_) {
    monitor = gdk_display_get_monitor_at_point(display, last_normal_->x, last_normal_->y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

void WebWindow::follow_work_area() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return;
  constexpr unsigned placed_by_manager =
      GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((current_state() & placed_by_manager) != 0) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // The frame, with what the window manager draws around the window, has to fit.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const ScreenRect before{frame.x, frame.y, frame.width, frame.height};
  const ScreenRect after = keep_inside_work_area(before, {area.x, area.y, area.width, area.height});
  if (after == before) return;
  if (after.width != before.width || after.height != before.height) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_resize(GTK_WINDOW(window_), width - (before.width - after.width), height - (before.height - after.height));
  }
  gtk_window_move(GTK_WINDOW(window_), after.x, after.y);
  log_info(log_target, "Window kept inside the changed work area",
           {{"label", label_}, {"x", after.x}, {"y", after.y}, {"width", after.width}, {"height", after.height}});
}

std::uint32_t WebWindow::display_id() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return static_cast<std::uint32_t>(gdk_x11_window_get_xid(gdk));
}

void WebWindow::set_opening_size(WindowSize size) {
  if (size.width <= 0 || size.height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
}

int WebWindow::scale_factor() const { return gtk_widget_get_scale_factor(window_); }

void WebWindow::deliver_event(std::string_view event, std::string_view payload_json) {
  run_in_bridge_world(deliver_event_call(event, payload_json));
}

void WebWindow::run_in_bridge_world(const std::string& script) {
  if (page_origin_now() != page_origin) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), bridge_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pelio::desktop
