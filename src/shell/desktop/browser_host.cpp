/*
 * Keeps a map from label to browser window and does the GTK and WebKit work on the main loop. The
 * public operations pass a lambda to on_main(), which runs it directly or posts it and waits, so
 * the map needs no lock. A window starts in create(); when GTK destroys it, on_destroy() marks the
 * record, find() stops returning it, and an idle callback erases it through forget().
 * clear_site_data() waits a second time, because WebKit reports the end of clearing in a later
 * callback.
 */
#include "shell/desktop/browser_host.h"

#include <future>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/desktop/main_loop.h"
#include "utils/log.h"

namespace pelio::desktop {
namespace {

constexpr std::string_view log_target = "pelio_lib::browser::window";

// Takes over the error: the message is copied before the error is freed, so the caller must not
// use it afterwards.
std::string take_error(GError* error, const char* otherwise) {
  std::string text = error != nullptr ? error->message : otherwise;
  if (error != nullptr) g_error_free(error);
  return text;
}

// The bits are combined with OR, so repeated types do no harm. An empty list, or one with only
// History, gives 0, which clear_site_data() takes as nothing to do.
WebKitWebsiteDataTypes data_types_for(std::span<const SessionDataType> types) {
  constexpr unsigned caches = WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_DOM_CACHE;
  unsigned mask = 0;
  for (const auto type : types) {
    switch (type) {
      case SessionDataType::Cookies: mask |= WEBKIT_WEBSITE_DATA_COOKIES; break;
      case SessionDataType::LocalStorage: mask |= WEBKIT_WEBSITE_DATA_LOCAL_STORAGE; break;
      case SessionDataType::SessionStorage: mask |= WEBKIT_WEBSITE_DATA_SESSION_STORAGE; break;
      case SessionDataType::Cache: mask |= caches; break;
      case SessionDataType::IndexedDB: mask |= WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES; break;
      case SessionDataType::History: break;  // the page's history is not site data
      case SessionDataType::All:
        mask |= WEBKIT_WEBSITE_DATA_COOKIES | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE |
                caches | WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES;
        break;
    }
  }
  return static_cast<WebKitWebsiteDataTypes>(mask);
}

// "http://host:port", IPv6 addresses in brackets.
std::string proxy_uri(const std::string& host, std::uint16_t port) {
  char* uri = g_uri_join(G_URI_FLAGS_NONE, "http", nullptr, host.c_str(), port, "", nullptr, nullptr);
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

}  // namespace

// One browser window with its own references to the GTK window, the web context and the data
// manager. The view is borrowed from the window that contains it, so it must not be used once
// `destroyed` is set.
struct DesktopBrowserHost::Window {
  DesktopBrowserHost* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  bool destroyed = false;

  ~Window() {
    if (window != nullptr) {
      // Disconnected first: gtk_widget_destroy() emits "destroy", and on_destroy() would otherwise
      // run on a record that is being torn down.
      g_signal_handlers_disconnect_by_data(window, this);
      if (!destroyed) gtk_widget_destroy(window);
      g_object_unref(window);
    }
    if (context != nullptr) g_object_unref(context);
    if (data != nullptr) g_object_unref(data);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // TRUE ends the handling of the close request and keeps the window. FALSE lets GTK go on to
    // its default, which destroys the window and so leads to on_destroy().
    return w->owner->close_requested_(w->label) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Set at once, so find() treats the window as gone even before the idle callback has erased
    // the record.
    w->destroyed = true;
    // The record goes once GTK has finished with the window.
    struct Later {
      std::weak_ptr<DesktopBrowserHost> host;
      std::string label;
    };
    // Holds a weak reference and a copy of the label instead of the record, since both the host
    // and the record may be gone when the callback runs.
    auto* later = new Later{w->owner->weak_from_this(), w->label};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer raw) -> gboolean {
          auto* pending = static_cast<Later*>(raw);
          if (auto host = pending->host.lock()) host->forget(pending->label);
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer raw) { delete static_cast<Later*>(raw); });
  }
};

DesktopBrowserHost::DesktopBrowserHost(std::function<bool(const std::string&)> close_requested)
    : close_requested_(std::move(close_requested)) {}

// Defined here because destroying the map needs the complete Window type, which the header only
// declares.
DesktopBrowserHost::~DesktopBrowserHost() = default;

template <typename R, typename F>
R DesktopBrowserHost::on_main(R fallback, F fn) {
  // The thread that owns the main context must run the function itself: if it posted the task and
  // waited, it would block the very loop that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return fn(*this);
  // The task keeps the host alive, so a main loop that runs it late still finds it.
  struct Task {
    std::shared_ptr<DesktopBrowserHost> host;
    F fn;
    std::promise<R> done;
  };
  auto* task = new Task{shared_from_this(), std::move(fn), {}};
  // The future is taken before the task is posted, since the main loop may run and delete the task
  // right afterwards.
  auto answer = task->done.get_future();
  run_on_main_loop(
      [](gpointer raw) -> gboolean {
        auto* t = static_cast<Task*>(raw);
        t->done.set_value(t->fn(*t->host));
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer raw) { delete static_cast<Task*>(raw); });
  // A timeout does not withdraw the task. It can still run later, so a caller that got the
  // fallback cannot conclude that nothing was done. This is also why the lambdas capture their
  // arguments by value and not by reference.
  if (answer.wait_for(main_loop_wait) != std::future_status::ready) return fallback;
  return answer.get();
}

// The pointer belongs to the map and is good only on the main thread, until the record is erased.
DesktopBrowserHost::Window* DesktopBrowserHost::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->destroyed ? nullptr : it->second.get();
}

// The `destroyed` test protects a successor: if destroy_all() dropped the old record and create()
// reused the label before the idle callback ran, the record found here is a live window and must
// stay.
void DesktopBrowserHost::forget(const std::string& label) {
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second->destroyed) windows_.erase(it);
}

// Erasing the records runs ~Window(), which destroys the GTK windows with their signals already
// disconnected, so the close handler is not asked.
void DesktopBrowserHost::destroy_all() { windows_.clear(); }

GtkWindow* DesktopBrowserHost::gtk_window_of(const std::string& label) const {
  const Window* w = find(label);
  return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* DesktopBrowserHost::web_view_of(const std::string& label) const {
  const Window* w = find(label);
  return w != nullptr ? w->view : nullptr;
}

bool DesktopBrowserHost::exists(const std::string& label) {
  // False can also mean that the main loop did not answer in time.
  return on_main(false, [label](DesktopBrowserHost& self) { return self.find(label) != nullptr; });
}

// An empty result covers two cases, no such window and no answer from the main loop.
std::optional<bool> DesktopBrowserHost::is_visible(const std::string& label) {
  return on_main(std::optional<bool>{}, [label](DesktopBrowserHost& self) -> std::optional<bool> {
    const Window* w = self.find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

namespace {
const std::string no_window = "window not found";
const std::string no_main_loop = "the window system did not answer";
}  // namespace

TextResult<void> DesktopBrowserHost::focus(const std::string& label) {
  return on_main(TextResult<void>(std::unexpected(no_main_loop)), [label](DesktopBrowserHost& self) -> TextResult<void> {
    Window* w = self.find(label);
    if (w == nullptr) return std::unexpected(no_window);
    // Besides raising the window, this shows it if it was hidden.
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

TextResult<void> DesktopBrowserHost::request_close(const std::string& label) {
  return on_main(TextResult<void>(std::unexpected(no_main_loop)), [label](DesktopBrowserHost& self) -> TextResult<void> {
    Window* w = self.find(label);
    if (w == nullptr) return std::unexpected(no_window);
    // Works like the window's close button: the request passes through on_delete(), which may
    // refuse it. Success here means that closing was asked for, not that the window is gone.
    gtk_window_close(GTK_WINDOW(w->window));
    return {};
  });
}

TextResult<void> DesktopBrowserHost::create(const BrowserWindowOptions& options) {
  return on_main(TextResult<void>(std::unexpected(no_main_loop)), [options](DesktopBrowserHost& self) -> TextResult<void> {
    // Tests the map and not find(), so a label stays taken until forget() has erased the destroyed
    // window's record.
    if (self.windows_.contains(options.label)) return std::unexpected("a window with the label " + options.label + " exists");
    auto w = std::make_unique<Window>();
    w->owner = &self;
    w->label = options.label;

    // Nothing of the window's browsing reaches the disk or the pages' storage, and all of it
    // goes through the configured proxy: no host is left out, loopback addresses included.
    w->data = webkit_website_data_manager_new_ephemeral();
    const std::string proxy = proxy_uri(options.proxy_host, options.proxy_port);
    // An early return is enough here: ~Window() releases the data manager and skips the members
    // that are still null.
    if (proxy.empty()) return std::unexpected("invalid proxy address " + options.proxy_host);
    // A list with nothing but its terminator, so no host bypasses the proxy.
    const char* const no_ignored_hosts[] = {nullptr};
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), no_ignored_hosts);
    webkit_website_data_manager_set_network_proxy_settings(w->data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    w->context = webkit_web_context_new_with_website_data_manager(w->data);

    // The context can be set only while the view is constructed, hence g_object_new() with the
    // property. The proxy is already in place by then, before the first load.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, nullptr));
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference keeps the pointer valid after GTK destroys the window, so ~Window() can
    // still disconnect the signals and release it.
    g_object_ref_sink(w->window);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(options.width), static_cast<int>(options.height));
    GdkGeometry minimum{};
    minimum.min_width = static_cast<int>(options.min_width);
    minimum.min_height = static_cast<int>(options.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // The raw pointer stays valid when `w` moves into the map below, because only the ownership
    // moves, not the record.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(Window::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(Window::on_destroy), w.get());
    webkit_web_view_load_uri(w->view, options.url.c_str());
    gtk_widget_show(w->window);
    log_debug(log_target, "Browser window proxy: " + proxy);
    self.windows_[options.label] = std::move(w);
    return {};
  });
}

TextResult<void> DesktopBrowserHost::evaluate(const std::string& label, const std::string& script) {
  return on_main(TextResult<void>(std::unexpected(no_main_loop)),
                 [label, script](DesktopBrowserHost& self) -> TextResult<void> {
                   Window* w = self.find(label);
                   if (w == nullptr) return std::unexpected(no_window);
                   // No callback is given, so success means that the script was handed to the
                   // view. Its result and any error it throws are not reported.
                   webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
                   return {};
                 });
}

TextResult<std::string> DesktopBrowserHost::current_url(const std::string& label) {
  return on_main(TextResult<std::string>(std::unexpected(no_main_loop)),
                 [label](DesktopBrowserHost& self) -> TextResult<std::string> {
                   Window* w = self.find(label);
                   if (w == nullptr) return std::unexpected(no_window);
                   const char* uri = webkit_web_view_get_uri(w->view);
                   if (uri == nullptr) return std::unexpected(std::string("no page is loaded"));
                   // Copied on the main thread, because the view owns the text and may replace it
                   // on the next navigation.
                   return std::string(uri);
                 });
}

TextResult<void> DesktopBrowserHost::clear_site_data(const std::string& label, std::span<const SessionDataType> types) {
  // Worked out before the hop to the main loop, so the span is not needed by a task that may run
  // after the caller has left.
  const WebKitWebsiteDataTypes mask = data_types_for(types);
  if (mask == 0) return {};
  // The data manager answers later on the main loop; the caller waits for that answer.
  using Done = std::promise<TextResult<void>>;
  // Shared, because the caller may time out and leave while clearing goes on; the completion
  // callback still needs a promise to set. The callback gets a heap-allocated shared_ptr as its
  // raw argument and deletes it at the end.
  auto done = std::make_shared<Done>();
  auto finished = done->get_future();
  auto started = on_main(TextResult<void>(std::unexpected(no_main_loop)),
                         [label, mask, done](DesktopBrowserHost& self) -> TextResult<void> {
                           Window* w = self.find(label);
                           if (w == nullptr) return std::unexpected(no_window);
                           // The time span 0 clears the data whatever its age.
                           webkit_website_data_manager_clear(
                               w->data, mask, 0, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer raw) {
                                 auto* promise = static_cast<std::shared_ptr<Done>*>(raw);
                                 GError* error = nullptr;
                                 if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                                              result, &error)) {
                                   (*promise)->set_value({});
                                 } else {
                                   (*promise)->set_value(std::unexpected(take_error(error, "clearing failed")));
                                 }
                                 delete promise;
                               },
                               new std::shared_ptr<Done>(done));
                           return {};
                         });
  // Returns the error at once, since without a started clearing there is no callback to wait for.
  if (!started) return started;
  // This wait comes on top of the one in on_main(), so with 30 seconds each a caller can be held
  // for about 60.
  if (finished.wait_for(main_loop_wait) != std::future_status::ready) return std::unexpected(no_main_loop);
  return finished.get();
}

}  // namespace pelio::desktop
