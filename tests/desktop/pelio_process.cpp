/*
 * Launches the program under test as a child process with its own folders and environment, then
 * drives it over the session bus. The two halves share no object: PelioProcess owns the child's
 * pid and exit code, while TestControl finds the instance through a bus name derived from the same
 * PelioHome, so it can be built before the child starts. Calls that need the page should follow
 * wait_ready(). Nearly every control method is a thin wrapper that packs its arguments and goes
 * through call_string().
 */
#include "desktop/pelio_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gio/gio.h>

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/test_control.h"

extern char** environ;

namespace pelio::test {
namespace {

// Builds the child's environment from this process's own, with the overrides replacing inherited
// entries of the same name.
std::vector<std::string> child_environment(const PelioHome& home, const EnvOverrides& extra) {
  std::vector<std::pair<std::string, std::string>> overrides = {
      {"XDG_DATA_HOME", home.data_home().string()},
      {"XDG_CONFIG_HOME", home.config_home().string()},
      {"HOME", home.home().string()},
      {"PELIO_TEST_CONTROL", "1"},
      {"NO_AT_BRIDGE", "1"},
      // Quitting clears the system proxy: keep that off the desktop's real settings.
      {"GSETTINGS_BACKEND", "memory"},
  };
  for (const auto& [name, value] : extra) {
    // Dropping the earlier entry first leaves one value per name: an extra HOME replaces the one
    // set above instead of standing beside it.
    std::erase_if(overrides, [&](const auto& entry) { return entry.first == name; });
    overrides.emplace_back(name, value);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The "=" keeps a name from matching a longer one: "HOME=" does not match an inherited
    // "HOMEPAGE=x".
    for (const auto& [name, value] : overrides) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

PelioProcess::PelioProcess(const PelioHome& home, std::filesystem::path log_file, std::vector<std::string> args,
                           const EnvOverrides& env_overrides)
    : log_file_(std::move(log_file)) {
  std::filesystem::create_directories(home.data_home());
  std::filesystem::create_directories(home.config_home());
  std::filesystem::create_directories(home.downloads());
  auto env = child_environment(home, env_overrides);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must stay alive and unchanged until
  // posix_spawn returns; the same holds for program and args below.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = PELIO_EXECUTABLE;
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_APPEND keeps what an earlier launch wrote to the same log, so output() can return the text
  // of several runs.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added: stdout must already be the log when stderr is duplicated from
  // it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A failed start throws nothing: with pid_ at -1, running() is false and wait_exit() returns
  // nothing at once.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

PelioProcess::~PelioProcess() {
  // Asked to stop first, as a session's end does, so the program removes what it made (the
  // tray icon's folder); killed only when it does not.
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      // Waits again so that the killed child is reaped and does not stay a zombie.
      wait_exit(10s);
    }
  }
}

bool PelioProcess::running() {
  // Once reaped, the pid may belong to another process, and waitpid with -1 would take any child,
  // so neither case gets past here.
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // A death by signal is reported the way shells do: SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // An error from waitpid (-1) counts as not running, with no exit code recorded.
  return done == 0;
}

void PelioProcess::send_signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

std::optional<int> PelioProcess::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return exit_code_;
}

std::string PelioProcess::output() const {
  std::ifstream in(log_file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestControl::TestControl(const PelioHome& home) {
  name_ = desktop::application_id_for(home.data_dir());
  path_ = "/" + name_;
  // Object paths allow neither dots nor hyphens: "/com.a-b" becomes "/com/a_b".
  for (auto& c : path_) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  path_ = desktop::test_control_path(path_);
  // A failed connection leaves bus_ null, which call_string() reports on each call.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

TestControl::~TestControl() {
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Takes over a floating `params`. A successful call does not clear last_error_, so read it only
// after a failure.
std::optional<std::string> TestControl::call_string(const char* method, GVariant* params) {
  if (bus_ == nullptr) {
    last_error_ = "no session bus";
    // No call consumes the floating value here, so it is sunk and released by hand.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return std::nullopt;
  }
  GError* error = nullptr;
  // Without auto-start, an instance that is not on the bus yet gives an error instead of being
  // launched by the bus; a reply is awaited for at most 30 seconds.
  GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), desktop::test_control_interface,
                                                method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000,
                                                nullptr, &error);
  if (reply == nullptr) {
    last_error_ = error != nullptr ? error->message : "call failed";
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  std::string text;
  // A reply of another type still counts as success and gives an empty string, which is what
  // call_void() relies on.
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const char* value = nullptr;
    // "&s" borrows the text from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&s)", &value);
    text = value;
  }
  g_variant_unref(reply);
  return text;
}

bool TestControl::call_void(const char* method, GVariant* params) { return call_string(method, params).has_value(); }

bool TestControl::wait_ready(std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto ready = eval("document.readyState === 'complete' && typeof window.__PELIO_IPC__ === 'object'");
        // The value comes back as JSON text, so a boolean true is the string "true". A failed call
        // counts as not ready and is tried again.
        return ready && *ready == "true";
      },
      limit);
}

std::optional<std::string> TestControl::eval(const std::string& script) { return eval_in("main", script); }

std::optional<std::string> TestControl::eval_in(const std::string& label, const std::string& script) {
  return call_string("EvalJs", g_variant_new("(ss)", label.c_str(), script.c_str()));
}

std::optional<std::string> TestControl::window_state_of(const std::string& label) {
  return call_string("WindowState", g_variant_new("(s)", label.c_str()));
}

bool TestControl::close_window_of(const std::string& label) {
  return call_void("CloseWindow", g_variant_new("(s)", label.c_str()));
}

std::optional<std::string> TestControl::call_async(const std::string& body) {
  return call_string("CallJs", g_variant_new("(ss)", "main", body.c_str()));
}

std::optional<std::string> TestControl::window_state() { return window_state_of("main"); }

std::optional<std::string> TestControl::effects() { return call_string("Effects", nullptr); }

std::optional<std::string> TestControl::plugins() { return call_string("Plugins", nullptr); }

bool TestControl::screenshot(const std::filesystem::path& png) {
  return call_void("Screenshot", g_variant_new("(s)", png.c_str()));
}

bool TestControl::move_window(int x, int y) { return call_void("MoveWindow", g_variant_new("(sii)", "main", x, y)); }

bool TestControl::close_window() { return close_window_of("main"); }

bool TestControl::tray_menu(const std::string& id) { return call_void("TrayMenu", g_variant_new("(s)", id.c_str())); }

std::optional<std::string> TestControl::tray_popup() { return call_string("TrayPopup", nullptr); }

bool TestControl::settle() { return call_void("Settle", nullptr); }

}  // namespace pelio::test
