#include "shell/desktop/desktop_app.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "commands/auth/connection_end.h"
#include "config/settings/settings_manager.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "platform/folders.h"
#include "platform/os_info.h"
#include "platform/thread.h"
#include "plugins/vpn/vpn_plugin.h"
#include "shell/app_context.h"
#include "shell/call_router.h"
#include "shell/desktop/browser_host.h"
#include "shell/desktop/main_loop.h"
#include "shell/desktop/real_effects.h"
#include "shell/desktop/status_notifier_tray.h"
#include "shell/desktop/test_control.h"
#include "shell/desktop/tray_host.h"
#include "shell/desktop/web_window.h"
#include "shell/desktop/window_plugins.h"
#include "shell/event_plugin.h"
#include "shell/hooks.h"
#include "shell/setup.h"
#include "shell/shell_host.h"
#include "shell/shutdown.h"
#include "shell/system_plugins.h"
#include "shell/tray.h"
#include "shell/window_events.h"
#include "utils/json_strict.h"
#include "shell/window_state.h"
#include "state/app_state.h"
#include "system/core_given_up.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/logger.h"
#include "utils/private_file.h"
#include "utils/runtime.h"

namespace pelio::desktop {
namespace {

constexpr std::string_view log_target = "pelio_lib::shell::desktop";
// The context thread's name says what it does (the system shows its first 15 characters).
constexpr const char* context_thread_name = "generated-context-creation-task";
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The main window's size as the settings keep it (the page reports the window's geometry there).
// Read without the store's repairs: opening a window writes no settings file. A file that cannot
// be read, or sides no screen could hold (a damaged record), give none.
// The settings live in the data folder, which is known here before the application handle is.
std::optional<WindowSize> saved_main_window_size(const std::filesystem::path& data_dir) {
  // Nothing is read from a data folder that is not the account's own (the refusal is recorded,
  // so the first screen names it), nor a file in it that is not (read_settings_file reads only a
  // regular file of this account; the store's load at start-up warns of it).
  if (!check_private_folder(data_dir)) return std::nullopt;
  const SettingsManager store(data_dir);
  auto settings = read_settings_file(store.settings_path());
  if (!settings) settings = read_settings_file(store.backup_path());
  if (!settings) return std::nullopt;
  const auto& state = settings->ui.window_state;
  constexpr std::uint32_t largest_side = 100000;
  if (state.width > largest_side || state.height > largest_side) return std::nullopt;
  return WindowSize{static_cast<int>(state.width), static_cast<int>(state.height)};
}

// Messages of GLib, GTK and WebKit go into the client's own log under the framework's target
// once the log exists; before that they take GLib's default way.
GLogWriterOutput forward_framework_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  if (!current_log_pipeline()) return g_log_writer_default(level, fields, count, nullptr);
  std::string message;
  std::string domain;
  for (gsize i = 0; i < count; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    const std::string text =
        fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
    if (std::string_view(fields[i].key) == "MESSAGE") message = text;
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = text;
  }
  LogLevel mapped = LogLevel::Debug;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    mapped = LogLevel::Error;
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    mapped = LogLevel::Warn;
  } else if ((level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    mapped = LogLevel::Info;
  }
  log_event(mapped, framework_log_target, message, {{"domain", domain}});
  return G_LOG_WRITER_HANDLED;
}

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  std::vector<std::string> args;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

// Carries one event from any thread to the main thread while the application lives.
struct EventRelay {
  std::mutex mutex;
  class DesktopApp* app = nullptr;
};

class DesktopApp final : public ShellHost, public WebWindowOwner, public WindowDirectory, public TestControlTarget {
 public:
  explicit DesktopApp(std::shared_ptr<AppState> state);
  ~DesktopApp() override;

  void build(AppContext context);
  int run(int argc, char** argv);

  // ShellHost
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  bool set_decorations(std::string_view label, bool on) override {
    auto* w = find(label);
    return w != nullptr && w->set_decorations(on);
  }
  // A GTK window without decorations draws no shadow of its own; nothing to switch.
  bool set_shadow(std::string_view label, bool) override { return find(label) != nullptr; }
  bool show(std::string_view label) override {
    auto* w = find(label);
    return w != nullptr && w->show();
  }
  bool hide(std::string_view label) override {
    auto* w = find(label);
    return w != nullptr && w->hide();
  }
  bool focus(std::string_view label) override {
    auto* w = find(label);
    return w != nullptr && w->focus();
  }
  std::optional<bool> is_minimized(std::string_view label) const override {
    auto* w = find(label);
    if (w == nullptr) return std::nullopt;
    return w->is_minimized();
  }
  void emit(std::string_view event, std::string payload_json) override { handle_->emit(event, std::move(payload_json)); }
  void request_exit(int code) override {
    exit_code_ = code;
    g_application_quit(G_APPLICATION(gtk_app_));
  }
  bool hides_to_tray() const override {
    return tray_created_.load() &&
           status_notifier_host_present(g_application_get_dbus_connection(G_APPLICATION(gtk_app_)));
  }
  std::shared_ptr<AppHandle> app_handle() override { return handle_; }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }

  // WebWindowOwner
  bool window_close_requested(const std::string& label) override {
    return on_main_window_event(*this, label, WindowEventKind::CloseRequested);
  }
  void window_focus_changed(const std::string& label, bool gained) override {
    on_main_window_event(*this, label, gained ? WindowEventKind::FocusGained : WindowEventKind::FocusLost);
  }
  void window_scale_changed(const std::string& label, int scale) override {
    if (events_->has_listener(label, "window-scale-change")) {
      find(label)->deliver_event("window-scale-change", nlohmann::json{{"scaleFactor", scale}}.dump());
    }
  }
  void window_page_replaced(const std::string& label) override { events_->forget_window(label); }
  void window_call(const std::string& label, const std::string& origin, const std::string& message,
                   BridgeReply reply) override;

  // WindowDirectory, TestControlTarget
  WebWindow* find_window(const std::string& label) override { return find(label); }
  OtherWindow find_other_window(const std::string& label) override {
    return {browser_host_->gtk_window_of(label), browser_host_->web_view_of(label)};
  }
  StatusNotifierTray* tray() override { return tray_.get(); }
  RecordingEffects* recorded_effects() override { return recording_.get(); }
  std::vector<std::string> plugin_names() const override { return plugins_->names(); }

 private:
  WebWindow* find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void start();
  void second_instance(GApplicationCommandLine* command_line);
  void exit_event();
  void deliver(const std::string& event, const std::string& payload);
  StartupServices startup_services();

  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static gboolean on_stop_signal(gpointer self);

  std::shared_ptr<AppState> state_;
  // Taken away before the state this application holds.
  SessionEndFollowing session_end_;
  CoreGivenUpFollowing core_given_up_;
  std::shared_ptr<AppHandle> handle_ = std::make_shared<AppHandle>();
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<PluginRegistry> plugins_ = std::make_shared<PluginRegistry>();
  std::shared_ptr<EventPlugin> events_;
  std::shared_ptr<SystemEffects> effects_;
  std::shared_ptr<RecordingEffects> recording_;
  std::shared_ptr<DesktopBrowserHost> browser_host_;
  std::unique_ptr<CallRouter> router_;
  std::optional<AppContext> context_;
  std::filesystem::path data_dir_;
  std::filesystem::path window_state_file_;
  std::string app_id_;
  GtkApplication* gtk_app_ = nullptr;
  std::unique_ptr<WebEnvironment> environment_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::unique_ptr<StatusNotifierTray> tray_;
  std::shared_ptr<EventRelay> relay_ = std::make_shared<EventRelay>();
  int event_subscription_ = 0;
  unsigned test_control_id_ = 0;
  std::atomic<bool> tray_created_{false};
  bool started_ = false;
  bool start_minimized_ = false;  // the command line asked for a start in the tray
  bool exited_ = false;
  int exit_code_ = 0;
};

DesktopApp::DesktopApp(std::shared_ptr<AppState> state) : state_(std::move(state)) {
  data_dir_ = desktop_data_dir();
  app_id_ = application_id_for(data_dir_);
  dispatcher_ = std::make_shared<Dispatcher>(state_);
  session_end_ = follow_session_end(state_);
  core_given_up_ = follow_core_given_up(state_);

  // The single-instance guard: the application's bus name; a second launch hands its command
  // line to the running instance and ends.
  gtk_app_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (test_control_enabled()) {
    recording_ = std::make_shared<RecordingEffects>();
    effects_ = recording_;
  } else {
    effects_ = real_system_effects(G_APPLICATION(gtk_app_));
  }
  events_ = std::make_shared<EventPlugin>(handle_);
  // The plugins, before the context exists (they take their scopes from it when the application
  // is built): the framework's own groups, then the application's in its order.
  plugins_->add(events_);
  plugins_->add(make_window_plugin(*this));
  plugins_->add(make_webview_plugin(*this));
  std::map<std::string, std::filesystem::path> folders;
  if (const char* download = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    folders["$DOWNLOAD"] = download;
  } else {
    folders["$DOWNLOAD"] = std::filesystem::path(g_get_home_dir()) / "Downloads";
  }
  register_app_plugins(*plugins_, {effects_, std::move(folders), make_vpn_plugin()});
  // Then the shared state (held by the dispatcher), the window state (its file, in the data
  // folder) and, last, the single-instance guard: the application's bus name, claimed when the
  // event loop starts.
  window_state_file_ = data_dir_ / window_state_file_name;
  // The in-app browser opens its windows here and its external links with the plugins' opener.
  browser_host_ = std::make_shared<DesktopBrowserHost>(
      [this](const std::string& label) { return on_main_window_event(*this, label, WindowEventKind::CloseRequested); });
  state_->browser->set_window_host(browser_host_);
  state_->browser->set_url_opener([effects = effects_](const std::string& url) { return effects->open_url(url); });

  relay_->app = this;
  event_subscription_ = handle_->subscribe([relay = std::weak_ptr<EventRelay>(relay_)](const std::string& event,
                                                                                      const std::string& payload) {
    auto strong = relay.lock();
    if (!strong) return;
    struct Pending {
      std::weak_ptr<EventRelay> relay;
      std::string event;
      std::string payload;
    };
    run_on_main_loop(
        [](gpointer raw) -> gboolean {
          auto* pending = static_cast<Pending*>(raw);
          if (auto target = pending->relay.lock()) {
            std::lock_guard lock(target->mutex);
            if (target->app != nullptr) target->app->deliver(pending->event, pending->payload);
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{relay, event, payload}, [](gpointer raw) { delete static_cast<Pending*>(raw); });
  });

  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(gtk_app_, "shutdown", G_CALLBACK(on_shutdown), this);
}

DesktopApp::~DesktopApp() {
  handle_->set_window_exit({});
  handle_->unsubscribe(event_subscription_);
  {
    std::lock_guard lock(relay_->mutex);
    relay_->app = nullptr;
  }
  state_->browser->set_window_host(nullptr);
  browser_host_->destroy_all();
  windows_.clear();
  tray_.reset();
  environment_.reset();
  if (gtk_app_ != nullptr) g_object_unref(gtk_app_);
}

void DesktopApp::build(AppContext context) {
  context_ = std::move(context);
  plugins_->configure_all(*context_);

  router_ = std::make_unique<CallRouter>(
      dispatcher_, context_->access([](std::string_view origin) { return origin == page_origin; }), plugins_);
}

int DesktopApp::run(int argc, char** argv) {
  const int status = g_application_run(G_APPLICATION(gtk_app_), argc, argv);
  return started_ ? exit_code_ : status;
}

int DesktopApp::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* app = static_cast<DesktopApp*>(self);
  if (!g_application_command_line_get_is_remote(command_line) && !app->started_) {
    app->start_minimized_ = asks_start_minimized(command_line_arguments(command_line));
    app->start();
  } else {
    app->second_instance(command_line);
  }
  return 0;
}

void DesktopApp::second_instance(GApplicationCommandLine* command_line) {
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  on_second_instance(*this, command_line_arguments(command_line), cwd != nullptr ? cwd : "");
}

void DesktopApp::start() {
  started_ = true;
  // The windows stay while hidden in the tray; the application ends only on request.
  g_application_hold(G_APPLICATION(gtk_app_));
  environment_ = std::make_unique<WebEnvironment>(data_dir_, context_->pages);

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_->default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             default_window_icon_size, default_window_icon_size,
                                             default_window_icon_size * 4, nullptr, nullptr);
  for (const auto& declaration : context_->windows) {
    if (!declaration.create) continue;
    auto window = std::make_unique<WebWindow>(*environment_, declaration, *this);
    gtk_application_add_window(gtk_app_, window->gtk_window());
    gtk_window_set_icon(window->gtk_window(), icon);
    // The saved position and size come back before the window is first shown.
    if (auto position = load_window_position(window_state_file_, declaration.label)) window->move_to(*position);
    const WindowSize declared{static_cast<int>(declaration.width), static_cast<int>(declaration.height)};
    const auto saved = declaration.label == "main" ? saved_main_window_size(data_dir_) : std::nullopt;
    window->set_opening_size(opening_window_size(saved, declared, window->screen_work_area()));
    std::string url = declaration.url;
    if (declaration.label == "main") {
      if (auto script = test_page_script()) window->add_page_script(*script);
      if (auto page = test_start_page()) url = *page;
    }
    window->load(url);
    // Started for the tray, the main window waits hidden until the setup knows whether a tray
    // shows the icon.
    const bool held_for_tray = start_minimized_ && declaration.label == main_window_label;
    if (declaration.visible && !held_for_tray) window->show();
    windows_[declaration.label] = std::move(window);
  }
  g_object_unref(icon);

  tray_ = std::make_unique<StatusNotifierTray>(g_application_get_dbus_connection(G_APPLICATION(gtk_app_)), app_id_,
                                               [this]() -> std::uint32_t {
                                                 const WebWindow* main = find(main_window_label);
                                                 return main != nullptr ? main->display_id() : 0;
                                               });
  if (test_control_enabled()) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
    const char* path = g_application_get_dbus_object_path(G_APPLICATION(gtk_app_));
    if (bus != nullptr && path != nullptr) test_control_id_ = register_test_control(bus, path, *this);
  }
  // The ends of a desktop session: SIGTERM from the session's manager, SIGHUP when the session
  // (or the terminal it was started from) goes. Either ends the program with its clean-up. A bus
  // that goes away raises SIGTERM here too (GLib ends a program whose session bus closed).
  g_unix_signal_add(SIGINT, on_stop_signal, this);
  g_unix_signal_add(SIGTERM, on_stop_signal, this);
  g_unix_signal_add(SIGHUP, on_stop_signal, this);

  // The pages ask what closing does and may quit; both from command threads.
  handle_->set_window_exit(AppHandle::WindowExit{
      [this] { return hides_to_tray(); },
      [relay = std::weak_ptr<EventRelay>(relay_)] {
        run_on_main_loop(
            [](gpointer raw) -> gboolean {
              if (auto target = static_cast<std::weak_ptr<EventRelay>*>(raw)->lock()) {
                std::lock_guard lock(target->mutex);
                if (target->app != nullptr) {
                  log_info(log_target, "Quit requested by the window");
                  target->app->request_exit(0);
                }
              }
              return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<EventRelay>(relay), [](gpointer raw) { delete static_cast<std::weak_ptr<EventRelay>*>(raw); });
      }});
  setup_app(*this, startup_services());
  // After the application's own setup, so these lines and the plugins' set-up lines reach the
  // installed logger.
  environment_->log_early_lines();
  plugins_->setup_all();
}

gboolean DesktopApp::on_stop_signal(gpointer self) {
  static_cast<DesktopApp*>(self)->request_exit(0);
  return G_SOURCE_REMOVE;
}

StartupServices DesktopApp::startup_services() {
  StartupServices services = default_startup_services();
  services.start_minimized = start_minimized_;
  services.init_tray = [this] {
    auto created = init_tray(*tray_, *this, tray_icon_png());
    tray_created_ = tray_->created();
    return created;
  };
  return services;
}

void DesktopApp::on_shutdown(GApplication*, gpointer self) { static_cast<DesktopApp*>(self)->exit_event(); }

void DesktopApp::exit_event() {
  if (exited_ || !started_) return;
  exited_ = true;
  // Window state first: the position of each window that is neither minimised nor maximised.
  for (const auto& [label, window] : windows_) {
    if (window->is_minimized() || window->is_maximized()) continue;
    if (auto position = window->last_normal_position()) save_window_position(window_state_file_, label, *position);
  }
  on_run_event(RunEvent::Exit, default_shutdown_steps());
}

void DesktopApp::deliver(const std::string& event, const std::string& payload) {
  for (const auto& [label, window] : windows_) {
    if (events_->has_listener(label, event)) window->deliver_event(event, payload);
  }
}

void DesktopApp::window_call(const std::string& label, const std::string& origin, const std::string& message,
                             BridgeReply reply) {
  nlohmann::json id = nullptr;
  auto parsed = parse_json_limited(message);
  if (!parsed) {
    reply(nlohmann::json{{"id", id}, {"error", "invalid bridge message: " + parsed.error()}}.dump());
    return;
  }
  Json request = std::move(*parsed);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reply(nlohmann::json{{"id", id}, {"error", "invalid bridge message"}}.dump());
    return;
  }
  if (request.contains("id") && request["id"].is_number_integer()) id = request["id"].get<long long>();
  Json args = request.contains("args") && !request["args"].is_null() ? request["args"] : Json::object();
  const Caller caller{label, origin, true};
  // The answer may come from a runtime worker: it goes back to the page on the main thread.
  struct Pending {
    BridgeReply reply;
    std::string text;
  };
  Responder respond = [reply = std::move(reply), id](CommandAnswer answer) {
    std::string text = "{\"id\":" + id.dump() + ",";
    if (answer.ok) {
      text += "\"ok\":" + answer.text + "}";
    } else if (answer.error_is_json) {
      text += "\"error\":" + answer.text + "}";
    } else {
      text += "\"error\":" + nlohmann::json(answer.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    }
    run_on_main_loop(
        [](gpointer raw) -> gboolean {
          auto* pending = static_cast<Pending*>(raw);
          pending->reply(std::move(pending->text));
          return G_SOURCE_REMOVE;
        },
        new Pending{reply, std::move(text)}, [](gpointer raw) { delete static_cast<Pending*>(raw); });
  };
  router_->invoke(request["cmd"].get<std::string>(), std::move(args), caller, std::move(respond));
}

}  // namespace

std::filesystem::path desktop_data_dir() {
  // The folder functions answer only once setup has stored the global handle; the instance key
  // is needed before that, so the same folder is built here from the same parts.
  const auto base = platform::user_data_folder();
  return (base ? *base : std::filesystem::path(g_get_home_dir()) / ".local/share") /
         std::string(build_settings::app_identifier);
}

std::string application_id_for(const std::filesystem::path& data_dir) {
  char* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_dir.lexically_normal().c_str(), -1);
  std::string id = std::string(build_settings::app_identifier) + ".i" + std::string(digest).substr(0, 16);
  g_free(digest);
  return id;
}

int run_app(int argc, char** argv) {
  // 1. The shared state; 2-6. the plugins (register_app_plugins' order), the state, the window
  // state, the single-instance guard and the handlers are put together by the application
  // object, before the context exists.
  auto state = std::make_shared<AppState>();
  DesktopApp app(state);

  // 7. The application context, on a thread with a big stack.
  std::optional<AppContext> context;
  bool context_failed = false;
  platform::ThreadStartFailure failure;
  const bool ran = platform::run_on_sized_thread(
      context_thread_name, context_stack_bytes,
      [&] {
        try {
          context = generate_app_context(first_screen_layout_hook);
        } catch (...) {
          context_failed = true;
        }
      },
      &failure);
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack (os error %d)\n", failure.code);
    std::abort();
  }
  if (context_failed || !context) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    return 101;
  }

  // 8. The application.
  g_log_set_writer_func(forward_framework_log, nullptr, nullptr);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("error while building the application: cannot open the display (without one, run `pelio --serve`)\n",
               stderr);
    return 1;
  }
  app.build(std::move(*context));
  // 9. The event loop.
  return app.run(argc, argv);
}

}  // namespace pelio::desktop
