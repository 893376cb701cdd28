#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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

// The one capability an account's child keeps: a TUN device, its addresses and routes.
constexpr int kept_capability = CAP_NET_ADMIN;

// The highest capability this kernel knows.
int last_capability() {
  int last = CAP_LAST_CAP;
  while (::prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) ++last;
  return last;
}

// Between fork and exec of a child of a process with threads only calls that are safe there
// (system calls, no allocation, no lock) are made. A step that fails sends its errno down
// `report` and ends the child; a successful exec closes `report`, which tells the parent.
[[noreturn]] void become_account_and_exec(const char* file, char* const* argv, int stdout_fd, int stderr_fd, int kept_fd,
                                          int folder_fd, int report, const AccountIdentity& account,
                                          const gid_t* groups, std::size_t group_count, int last_cap) {
  const auto fail = [report] {
    const int code = errno;
    [[maybe_unused]] const auto sent = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  struct sigaction reset{};
  reset.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &reset, nullptr);
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0 || ::dup2(stderr_fd, STDERR_FILENO) < 0) fail();
  if (kept_fd >= 0 && ::fcntl(kept_fd, F_SETFD, 0) != 0) fail();
  // While still root: no capability but the kept one can ever come back, whatever runs later.
  for (int cap = 0; cap <= last_cap; ++cap) {
    if (cap != kept_capability && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) fail();
  }
  // The permitted set outlives the change of ids (the effective one is set again below).
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail();
  if (::setgroups(group_count, groups) != 0) fail();
  if (::setresgid(account.gid, account.gid, account.gid) != 0) fail();
  if (::setresuid(account.uid, account.uid, account.uid) != 0) fail();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[CAP_TO_INDEX(kept_capability)].effective = CAP_TO_MASK(kept_capability);
  data[CAP_TO_INDEX(kept_capability)].permitted = CAP_TO_MASK(kept_capability);
  data[CAP_TO_INDEX(kept_capability)].inheritable = CAP_TO_MASK(kept_capability);
  if (::syscall(SYS_capset, &header, data) != 0) fail();
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kept_capability, 0, 0) != 0) fail();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail();
  if (folder_fd >= 0 && ::fchdir(folder_fd) != 0) fail();
  ::execve(file, argv, environ);
  fail();
  ::_exit(127);
}

std::expected<pid_t, std::error_code> spawn_as_account(const Launch& launch, const std::vector<std::string>& args,
                                                       int stdout_fd, int stderr_fd, const AccountIdentity& account,
                                                       const std::filesystem::path& folder) {
  if (account.uid == 0) return os_error(EINVAL);
  // Everything the child needs is made before the fork.
  auto argv = make_argv(launch.argv0, args);
  std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
  const int last_cap = last_capability();
  UniqueFd folder_fd;
  if (!folder.empty()) {
    folder_fd.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) return os_error(errno);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) {
    become_account_and_exec(launch.file.c_str(), argv.data(), stdout_fd, stderr_fd, launch.kept_fd, folder_fd.get(),
                            report->write.get(), account, groups.data(), groups.size(), last_cap);
  }
  report->write.reset();
  int code = 0;
  ssize_t n = 0;
  while ((n = ::read(report->read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == sizeof code) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(code);
  }
  return pid;
}

std::expected<SpawnedChild, std::error_code> spawn_launch(const Launch& launch, const std::vector<std::string>& args,
                                                          SpawnLimits limits) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  const auto pid =
      limits.account       ? spawn_as_account(launch, args, out->write.get(), err->write.get(), *limits.account,
                                              limits.working_folder)
      : limits.no_low_ports ? spawn_without_low_ports(launch, args, out->write.get(), err->write.get())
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

bool runs_children_as_accounts() { return ::geteuid() == 0; }

std::optional<AccountIdentity> account_identity(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  AccountIdentity identity{uid, entry.pw_gid, {}};
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size()) || count > 65536) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
  }
  identity.groups.assign(groups.begin(), groups.begin() + count);
  return identity;
}

std::expected<ProgramRun, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  const auto pid = spawn(launch_of(program, true), args, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  out->write.reset();
  err->write.reset();
  ProgramRun run;
  // The error output is read beside the output, so neither pipe can fill and stall the program.
  std::thread error_reader([&run, stream = std::make_shared<PipeStream>(std::move(err->read))] {
    char buffer[4096];
    for (long n; (n = stream->read_some(buffer)) > 0;) {
      const auto room = program_error_output_limit - std::min(run.error_output.size(), program_error_output_limit);
      run.error_output.append(buffer, std::min(static_cast<std::size_t>(n), room));
    }
  });
  PipeStream stream(std::move(out->read));
  char buffer[4096];
  for (long n; (n = stream.read_some(buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  error_reader.join();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace pelio::platform
