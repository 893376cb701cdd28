#pragma once
// One `pelio` process of a desktop test: started with its own data, configuration and home
// folders and the test control switched on, driven over the session bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace pelio::test {

using namespace std::chrono_literals;

// The folders one client instance uses; two launches over the same root are the same instance.
struct PelioHome {
  std::filesystem::path root;
  std::filesystem::path data_home() const { return root / "data"; }
  std::filesystem::path config_home() const { return root / "config"; }
  std::filesystem::path home() const { return root / "home"; }
  std::filesystem::path data_dir() const { return data_home() / "com.tesk.Pelio"; }
  std::filesystem::path downloads() const { return home() / "Downloads"; }
};

// Environment entries set for the child, over the ones PelioProcess sets itself.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

class PelioProcess {
 public:
  // Starts `pelio` with the folders of `home` and `args`; its output goes to `log_file`. The
  // system proxy goes to a store in memory unless `env_overrides` says otherwise.
  PelioProcess(const PelioHome& home, std::filesystem::path log_file, std::vector<std::string> args = {},
               const EnvOverrides& env_overrides = {});
  ~PelioProcess();
  PelioProcess(const PelioProcess&) = delete;
  PelioProcess& operator=(const PelioProcess&) = delete;

  // The exit code once the process has ended, or nothing when `limit` passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  // Sends `signal` to the process (SIGKILL: ended as a crash or the out-of-memory killer ends it).
  void send_signal(int signal);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_file_;
};

// The test control of the instance keyed on `home` (see shell/desktop/test_control.h).
class TestControl {
 public:
  explicit TestControl(const PelioHome& home);
  ~TestControl();

  // Waits until the instance answers and its page has the bridge; false on time-out.
  bool wait_ready(std::chrono::milliseconds limit = 60s);

  // Each returns nothing when the call fails; the failure text is kept in last_error().
  std::optional<std::string> eval(const std::string& script);       // EvalJs: the value as JSON
  std::optional<std::string> call_async(const std::string& body);   // CallJs: awaited value as JSON
  std::optional<std::string> window_state();                        // JSON
  // The same for another window than "main" (the in-app browser's).
  std::optional<std::string> eval_in(const std::string& label, const std::string& script);
  std::optional<std::string> window_state_of(const std::string& label);
  bool close_window_of(const std::string& label);
  std::optional<std::string> effects();                             // JSON
  std::optional<std::string> plugins();                             // JSON: names in registration order
  bool screenshot(const std::filesystem::path& png);
  bool move_window(int x, int y);
  bool close_window();
  bool tray_menu(const std::string& id);
  std::optional<std::string> tray_popup();                          // JSON: the tray's popup menu
  // Returns once the instance has handled everything the display reported so far, and the
  // events to the pages this caused went out ahead of any later call.
  bool settle();
  const std::string& last_error() const { return last_error_; }

 private:
  std::optional<std::string> call_string(const char* method, GVariant* params);
  bool call_void(const char* method, GVariant* params);
  GDBusConnection* bus_ = nullptr;
  std::string name_;
  std::string path_;
  std::string last_error_;
};

// Polls `probe` until it returns true or `limit` passes.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace pelio::test
