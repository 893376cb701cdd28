#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/linux/fd.h"
#include "platform/linux/held_program.h"
#include "platform/process.h"

extern char** environ;

namespace pelio::platform {
namespace {

std::unexpected<std::error_code> os_error(int code) { return std::unexpected(std::error_code(code, std::system_category())); }

// Through syscall(): the C library's own wrappers of this version lack C linkage in C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

class PipeStream final : public OutputStream {
 public:
  explicit PipeStream(UniqueFd fd) : fd_(std::move(fd)) {}
  long read_some(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

 private:
  UniqueFd fd_;
};

class PidfdChild final : public ChildProcess {
 public:
  PidfdChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  void kill_and_reap() override {
    if (!pidfd_) return;
    signal_pidfd(pidfd_.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
    pidfd_.reset();
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// What to start: the file the kernel runs, the child's first argument, whether the file is
// looked up on the search path, and a descriptor the child keeps (-1: none).
struct Launch {
  std::string file;
  std::string argv0;
  bool search_path = false;
  int kept_fd = -1;
};

Launch launch_of(const std::string& program, bool search_path) { return {program, program, search_path, -1}; }

// Starts the program with standard output (and standard error, when given) on the write ends.
// Every descriptor of this process is close-on-exec, so the child gets only these (and the kept
// one).
std::expected<pid_t, std::error_code> spawn(const Launch& launch, const std::vector<std::string>& args, int stdout_fd,
                                            int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  // A descriptor duplicated onto itself loses close-on-exec in the child alone.
  if (launch.kept_fd >= 0) posix_spawn_file_actions_adddup2(&actions, launch.kept_fd, launch.kept_fd);
  // The child starts with no blocked signals and default dispositions, whatever the service
  // blocked for itself (it takes SIGTERM through a signalfd).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = make_argv(launch.argv0, args);
  pid_t pid = 0;
  const char* file = launch.file.c_str();
  const int rc = launch.search_path ? ::posix_spawnp(&pid, file, &actions, &attributes, argv.data(), environ)
                                    : ::posix_spawn(&pid, file, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_error(rc);
  return pid;
}

// The bounding set belongs to a thread and passes to the children it starts: a thread of its
// own gives it up and starts the child, and the rest of the process keeps it.
std::expected<pid_t, std::error_code> spawn_without_low_ports(const Launch& launch, const std::vector<std::string>& args,
                                                              int stdout_fd, int stderr_fd) {
  std::expected<pid_t, std::error_code> result = os_error(EINVAL);
  std::thread([&] {
    if (::prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) {
      const int code = errno;
      // Without the right to change the set, this process holds no such right to pass on
      // either, unless it runs as root.
      if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) {
        result = os_error(code);
        return;
      }
    }
    result = spawn(launch, args, stdout_fd, stderr_fd);
  }).join();
  return result;
}

std::expected<SpawnedChild, std::error_code> spawn_launch(const Launch& launch, const std::vector<std::string>& args,
                                                          SpawnLimits limits) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  const auto pid = limits.no_low_ports ? spawn_without_low_ports(launch, args, out->write.get(), err->write.get())
                                       : spawn(launch, args, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  // The child stays unreaped until kill_and_reap, so its id cannot be handed to another process
  // before the pidfd is taken here.
  UniqueFd pidfd(open_pidfd(*pid));
  if (!pidfd) {
    const int code = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return os_error(code);
  }
  SpawnedChild child;
  child.process = std::make_unique<PidfdChild>(*pid, std::move(pidfd));
  child.stdout_stream = std::make_unique<PipeStream>(std::move(out->read));
  child.stderr_stream = std::make_unique<PipeStream>(std::move(err->read));
  return child;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_with_output(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits) {
  return spawn_launch(launch_of(program.string(), false), args, limits);
}

// Every held program of this system is an FdHeldProgram (open_root_program makes no other).
std::expected<SpawnedChild, std::error_code> spawn_with_output(const HeldProgram& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits) {
  const auto& held = static_cast<const FdHeldProgram&>(program);
  const Launch launch{"/proc/self/fd/" + std::to_string(held.fd()), program.path().string(), false, held.fd()};
  return spawn_launch(launch, args, limits);
}

std::expected<ProgramRun, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  const auto pid = spawn(launch_of(program, true), args, out->write.get(), -1);
  if (!pid) return std::unexpected(pid.error());
  out->write.reset();
  ProgramRun run;
  PipeStream stream(std::move(out->read));
  char buffer[4096];
  for (long n; (n = stream.read_some(buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace pelio::platform
