// Run by staged_install.sh as root in a mount namespace of its own (a private /run and
// /var/log): starts the staged tree's `pelio-service run` as its service manager would (a
// notify socket that takes READY=1), then switches TUN on and off through it the way the
// client's service mode does, with the staged tree's core: first as the account given (whose
// core must run as that account with CAP_NET_ADMIN alone), then as root. Prints one line per
// step; exits 0 when every step held.
//
//   pelio-staged-tun-check <staged program folder> <work folder> [<account uid>]

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/manager.h"
#include "kit/child_process.h"
#include "platform/service_ipc.h"
#include "service/core_service.h"
#include "service/ipc_client.h"
#include "shell/app_context.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int failures = 0;

void check(bool held, const std::string& what) {
  std::printf("%s: %s\n", held ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!held) ++failures;
}

// The service manager's end of the notify protocol: a datagram socket the service reports to.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Waits for a message that contains `part`; false when none came within `timeout`.
  bool wait_for(const std::string& part, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(part) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fds{fd_, POLLIN, 0};
      if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
    }
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string received_;
};

// Switches TUN on and off through the running service with a configuration written into
// `config_dir`, as the client's service mode does; `who` names the round in every line.
void tun_round(const fs::path& core, const fs::path& config_dir, const std::string& who) {
  const pelio::ServiceModeOptions options;  // the service's own socket: the namespace's private /run
  // The configuration the TUN switch hands the service: the core with TUN on, its controller on
  // a free loopback port behind a secret.
  const int controller = pelio::test::free_loopback_port();
  const fs::path config = config_dir / "runtime.yaml";
  {
    std::FILE* out = std::fopen(config.c_str(), "w");
    if (out == nullptr) {
      check(false, who + ": the configuration could be written");
      return;
    }
    std::fprintf(out,
                 "external-controller: 127.0.0.1:%d\nsecret: staged-secret-0123\nmixed-port: %d\nmode: rule\n"
                 "tun:\n  enable: true\n  stack: mixed\n  auto-route: true\nrules:\n  - MATCH,DIRECT\n",
                 controller, pelio::test::free_loopback_port());
    std::fclose(out);
  }

  pelio::CoreTimings timings;
  timings.ready_timeout = 15s;
  timings.first_pause = 20ms;
  timings.longest_pause = 200ms;
  pelio::core_manager().set_timings(timings);

  auto on = pelio::start_via_service(pelio::core_manager(), config, core, options);
  check(on.has_value(), who + ": TUN on through the service" + (on ? "" : ": " + on.error().message_text()));
  check(pelio::core_manager().mode() == pelio::CoreMode::Service, who + ": the core runs in service mode");
  const auto version = pelio::core_manager().get_api().health_check();
  check(version.has_value(), who + ": the installed core answers its controller with the secret");
  const auto status = pelio::ServiceIpcClient(options.ipc).query_status();
  check(status.has_value() && status->starts_with("Running|"), who + ": the service reports the core running");
  if (::getuid() != 0 && status && status->starts_with("Running|")) {
    // The account's core runs as the account, with the network right TUN needs and no other.
    const std::string pid = status->substr(std::string("Running|").size());
    std::FILE* in = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
    std::string uid_line;
    std::string cap_line;
    char line[512];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      if (std::strncmp(line, "Uid:", 4) == 0) uid_line = line;
      if (std::strncmp(line, "CapEff:", 7) == 0) cap_line = line;
    }
    if (in != nullptr) std::fclose(in);
    const std::string uid = std::to_string(::getuid());
    check(uid_line == "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n",
          who + ": the core runs as the account (" + uid_line.substr(0, uid_line.size() - 1) + ")");
    check(cap_line == "CapEff:\t0000000000001000\n", who + ": the core holds CAP_NET_ADMIN alone");
  }
  if (::getuid() == 0 && status && status->starts_with("Running|")) {
    // The service was started as systemd starts it (NOTIFY_SOCKET set): nothing of that reaches
    // the core, which shows under its own name.
    const std::string proc = "/proc/" + status->substr(std::string("Running|").size());
    std::ifstream environ_file(proc + "/environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    check(!environ_text.empty() && environ_text.find("NOTIFY_SOCKET=") == std::string::npos,
          who + ": the core's environment holds nothing of systemd's");
    std::ifstream comm_file(proc + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    check(comm == "mihomo", who + ": the core shows as mihomo (" + comm + ")");
  }

  auto off = pelio::stop_via_service(pelio::core_manager(), options);
  check(off.has_value(), who + ": TUN off through the service" + (off ? "" : ": " + off.error().message_text()));
  check(pelio::core_manager().mode() == pelio::CoreMode::NotRunning, who + ": the core is no longer in service mode");
  const auto after = pelio::ServiceIpcClient(options.ipc).query_status();
  check(after.has_value() && *after == "Stopped", who + ": the service reports the core stopped");
  check(!pelio::core_manager().get_api().health_check().has_value(), who + ": the core's controller is gone");
}

// The round of `uid` in a child that has become that account; the failures it counted.
int account_round(const fs::path& core, const fs::path& work, std::uint32_t uid) {
  const fs::path own = work / ("account-" + std::to_string(uid));
  fs::create_directory(own);
  if (::chown(own.c_str(), uid, uid) != 0) return 1;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || ::initgroups(entry->pw_name, entry->pw_gid) != 0 || ::setgid(entry->pw_gid) != 0 ||
        ::setuid(uid) != 0) {
      std::printf("FAILED: became the account %u\n", uid);
      std::fflush(stdout);
      ::_exit(1);
    }
    tun_round(core, own, "account " + std::to_string(uid));
    std::fflush(stdout);
    ::_exit(failures > 100 ? 100 : failures);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The external binaries the application context declares, one a line, for the layout check.
  if (argc == 2 && std::string_view(argv[1]) == "--external-binaries") {
    for (const auto& binary : pelio::generate_app_context().bundle.external_binaries) std::printf("%s\n", binary.c_str());
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: pelio-staged-tun-check <staged program folder> <work folder> [<account uid>]\n");
    return 2;
  }
  const fs::path program_dir = argv[1];
  const fs::path work = argv[2];
  const fs::path core = program_dir / std::string(pelio::platform::core_executable_name());

  NotifySocket notify(work / "notify.sock");
  check(notify.bound(), "notify socket bound");
  ::setenv("NOTIFY_SOCKET", (work / "notify.sock").c_str(), 1);
  auto service = pelio::test::ChildProcess::spawn(
      {(program_dir / "pelio-service").string(), {"run"}, work / "service.out", work / "service.err"});
  ::unsetenv("NOTIFY_SOCKET");
  check(service.has_value(), "staged pelio-service started");
  if (!service) return 1;
  check(notify.wait_for("READY=1", 10s), "the service reported itself running");
  // Whoever trusts the report connects at once: one request, no second try.
  const pelio::ServiceModeOptions options;
  const auto first_reply = pelio::ServiceIpcClient(options.ipc).send_request("VERSION");
  check(first_reply.has_value() && first_reply->starts_with("OK|"),
        "the service answers on " + pelio::platform::helper_service_socket_path().string() +
            " right after its READY=1: " + (first_reply ? *first_reply : first_reply.error()));

  // An account first, from a child forked before this process starts any thread of its own.
  if (argc == 4) {
    const auto uid = static_cast<std::uint32_t>(std::stoul(argv[3]));
    failures += account_round(core, work, uid);
    // Nothing of the account's stays in the service's folder of the private /run once its core
    // stopped (the account's own configuration folder lies elsewhere under /run).
    std::string left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(pelio::platform::helper_service_runtime_folder(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) == 0 &&
          (st.st_uid == uid || it->path().filename().string().find("core-" + std::to_string(uid)) != std::string::npos)) {
        left += " " + it->path().string();
      }
    }
    check(left.empty(), "nothing of account " + std::to_string(uid) + " is left in " +
                            pelio::platform::helper_service_runtime_folder().string() + left);
  }
  tun_round(core, work, "root");

  ::kill(service->pid(), SIGTERM);
  const auto code = service->wait_exit(15s);
  check(code.has_value() && *code == 0, "the service ends on SIGTERM with code 0");
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
