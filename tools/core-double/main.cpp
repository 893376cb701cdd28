// pelio-core-double: stands in for the proxy core (mihomo) where none is installed. Same
// command line ("-d" folder, "-f" file), same REST controller and a mixed HTTP/SOCKS5 port
// that really forwards traffic, to loopback destinations only.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connection_table.h"
#include "controller.h"
#include "core_config.h"
#include "core_state.h"
#include "journal.h"
#include "mixed_inbound.h"
#include "output.h"
#include "script.h"

namespace {

using namespace pelio::core_double;

constexpr const char* usage = "usage: pelio-core-double [-d folder] -f config.yaml | -v";

[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The mixed port and the plain `port` follow the configuration after a reload or a patch.
class Listeners {
 public:
  Listeners(CoreState& state, ConnectionTable& table, Journal& journal)
      : state_(state), mixed_(state, table, journal), http_(state, table, journal) {}

  // Brings both listeners to the configured ports; false when one cannot listen.
  bool sync() {
    std::lock_guard lock(mutex_);
    const ListenPorts wanted = state_.listen_ports();
    return sync_one(mixed_, wanted.mixed, "Mixed(http+socks)") && sync_one(http_, wanted.http, "HTTP");
  }

 private:
  static bool sync_one(MixedInbound& inbound, std::uint16_t port, const std::string& name) {
    if (inbound.port() == port) return true;
    const auto bound = inbound.listen(port);
    if (!bound) {
      out_line("error", "Start " + name + " server error: " + bound.error());
      return false;
    }
    if (*bound != 0) out_line("info", name + " proxy listening at: 127.0.0.1:" + std::to_string(*bound));
    return true;
  }

  std::mutex mutex_;
  CoreState& state_;
  MixedInbound mixed_;
  MixedInbound http_;
};

// What a core's helpers may leave behind, for the tests that check that nothing of a core's tree
// outlives it (script key "descendants"). Made while this process has no other thread. Those that
// run on hold this process's output pipes, as a helper that never closed them would.
void leave_descendants(const Script& script) {
  std::string ids;
  for (int i = 0; i < script.running_descendants; ++i) {
    int link[2];
    if (::pipe(link) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::setsid();
      const pid_t runner = ::fork();
      if (runner == 0) {
        for (;;) ::pause();
      }
      [[maybe_unused]] const auto sent = ::write(link[1], &runner, sizeof runner);
      ::_exit(0);
    }
    ::close(link[1]);
    pid_t runner = 0;
    const auto got = ::read(link[0], &runner, sizeof runner);
    ::close(link[0]);
    if (middle > 0) ::waitpid(middle, nullptr, 0);
    if (got == static_cast<ssize_t>(sizeof runner) && runner > 0) ids += std::to_string(runner) + "\n";
  }
  for (int i = 0; i < script.ended_descendants; ++i) {
    if (i % 2 == 1) {
      // A sibling of this process: its end goes to this process's parent.
      if (::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0) == 0) ::_exit(0);
      continue;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
      if (::fork() == 0) ::_exit(0);
      ::_exit(0);
    }
    if (middle > 0) ::waitpid(middle, nullptr, 0);
  }
  std::ofstream(script.descendants_path, std::ios::trunc) << ids;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Every controller connection gets a thread of its own; a small stack keeps a burst of a
  // thousand of them (a delay test of a whole group) quick to start.
  {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  // Keep freed memory for the next answer instead of handing it back and faulting fresh pages
  // in again: the map of a large group's proxies is rebuilt on every request, mostly in threads
  // that are new each time, and on virtual machines where a page fault is dear that refaulting
  // took two thirds of the answer.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value the allocator takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  // Termination signals are taken by the main thread only (sigwait below).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string folder;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-v") {
      std::printf("pelio-core-double v1.0.0 (a stand-in for the proxy core)\n");
      return 0;
    }
    if ((arg == "-d" || arg == "-f") && i + 1 < argc) {
      (arg == "-d" ? folder : file) = argv[++i];
    } else {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
  }
  if (file.empty()) {
    if (folder.empty()) {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
    file = (std::filesystem::path(folder) / "config.yaml").string();
  }

  const auto script = load_script(file);
  if (!script) {
    err_line("pelio-core-double: bad script: " + script.error());
    return 2;
  }
  if (script->running_descendants > 0 || script->ended_descendants > 0) leave_descendants(*script);
  // Like the real core, everything goes to standard output; standard error is for the script's
  // lines and for refused destinations.
  out_line("info", "pelio-core-double: a stand-in proxy core for tests; it forwards to loopback destinations only");
  out_line("info", "Start initial configuration in progress");
  for (const auto& line : script->stdout_lines) out_line("info", line);
  for (const auto& line : script->stderr_lines) err_line(line);

  const auto config = load_core_config_file(file);
  if (!config) {
    out_line("fatal", "Parse config error: " + config.error());
    exit_now(1);
  }
  if (script->exit_code && script->exit_after_ms <= 0) {
    out_line("warning", "exiting with code " + std::to_string(*script->exit_code) + " as scripted");
    exit_now(*script->exit_code);
  }

  // An http provider's download is kept at its path, as the core keeps it: written by that path,
  // its folder made when missing (the stand-in downloads nothing; the text stands for what came).
  const std::filesystem::path home = folder.empty() ? std::filesystem::absolute(file).parent_path() : std::filesystem::path(folder);
  for (const auto& path : config->downloaded_providers) {
    const std::filesystem::path at = std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : home / path;
    std::error_code ignored;
    std::filesystem::create_directories(at.parent_path(), ignored);
    std::ofstream(at, std::ios::binary | std::ios::trunc) << "# downloaded by the stand-in core\nproxies: []\n";
  }

  static Journal journal;
  if (script->present && !journal.open(script->journal_path)) {
    err_line("pelio-core-double: cannot open the journal " + script->journal_path);
    return 2;
  }
  static CoreState state(*config);
  static ConnectionTable table;
  static Listeners listeners(state, table, journal);
  if (!listeners.sync()) exit_now(1);

  if (script->exit_code) {
    std::thread([code = *script->exit_code, after = script->exit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      out_line("warning", "exiting with code " + std::to_string(code) + " as scripted");
      exit_now(code);
    }).detach();
  }

  static std::unique_ptr<Controller> controller;
  if (config->controller && script->listen) {
    controller = std::make_unique<Controller>(ControllerContext{state, table, journal, *script, file, [] { listeners.sync(); }});
    std::thread([address = *config->controller, delay = script->start_delay_ms] {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const auto port = controller->bind(address);
      if (!port) {
        // The real core goes on without a controller.
        out_line("error", "External controller listen error: " + port.error());
        return;
      }
      out_line("info", "RESTful API listening at: " + address.host + ":" + std::to_string(*port));
      controller->run_in_background();
    }).detach();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  out_line("info", "Initial configuration complete, total time: " + std::to_string(elapsed.count()) + "ms");

  int received = 0;
  sigwait(&signals, &received);
  out_line("warning", "received signal " + std::to_string(received) + ", exiting");
  exit_now(0);
}
