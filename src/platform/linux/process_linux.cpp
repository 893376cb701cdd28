#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/fd.h"
#include "platform/linux/held_program.h"
#include "platform/linux/process_tree.h"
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

// The children this process holds (a ChildProcess not yet reaped), which the orphans' reaper
// leaves alone. Its lock is held from the fork of a child to its entry here, so the reaper never
// meets a child of a group of its own that is not entered yet.
std::mutex& held_children_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<pid_t>& held_children() {
  static std::set<pid_t> pids;
  return pids;
}

class PidfdChild final : public ChildProcess {
 public:
  PidfdChild(pid_t pid, UniqueFd pidfd, bool group) : pid_(pid), pidfd_(std::move(pidfd)), group_(group) {}
  ~PidfdChild() override {
    std::lock_guard lock(held_children_mutex());
    held_children().erase(pid_);
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  // The descriptor stays open until the object goes, so a wait_for_end on another thread never
  // meets a closed or reused number. The group's id is the child's, which cannot be handed out
  // again while the child is unreaped, so the group's kill reaches no stranger.
  void kill_and_reap() override {
    if (reaped_) return;
    if (group_) ::kill(-pid_, SIGKILL);
    signal_pidfd(pidfd_.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
    std::lock_guard lock(held_children_mutex());
    held_children().erase(pid_);
  }

  // A pidfd becomes readable when its process ends.
  void wait_for_end() override {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }

  bool wait_for_end_within(std::chrono::milliseconds timeout) override {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  // WNOWAIT: the child stays unreaped, its id held, until kill_and_reap.
  std::optional<ChildExit> exit_status() override {
    if (reaped_) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
    if (info.si_pid == 0) return std::nullopt;
    return ChildExit{info.si_code != CLD_EXITED, info.si_status};
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool group_;
  bool reaped_ = false;
};

// The children of this process outside its own session that it does not hold (the orphans of
// the children that lead sessions of their own, see end_orphaned_descendants), those that ended
// alone when `ended_only`. The caller holds held_children_mutex().
std::vector<pid_t> orphans(bool ended_only) {
  const pid_t own_session = ::getsid(0);
  std::vector<pid_t> found;
  tree::each_child(::getpid(), [&](pid_t pid, const tree::ProcessFacts& facts) {
    if (facts.session == own_session || held_children().contains(pid)) return;
    if (ended_only && facts.state != 'Z') return;
    found.push_back(pid);
  });
  return found;
}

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

// Starts a program found on the search path with standard output on `stdout_fd` (and standard
// error on `stderr_fd`, when given). Every descriptor this process opens is close-on-exec.
std::expected<pid_t, std::error_code> spawn_searched(const std::string& program, const std::vector<std::string>& args,
                                                     int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto argv = make_argv(program, args);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return os_error(rc);
  return pid;
}

// The one capability an account's child keeps: a TUN device, its addresses and routes.
constexpr int kept_capability = CAP_NET_ADMIN;

// The highest capability this kernel knows.
int last_capability() {
  int last = CAP_LAST_CAP;
  while (::prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) ++last;
  return last;
}

// Everything the child does between fork and exec, made before the fork: in the child of a
// process with threads only calls that are safe there (system calls, no allocation, no lock) are
// made.
struct ChildPlan {
  const char* file = nullptr;          // what execve runs
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int kept_fd = -1;                    // stays open in the program (-1: none)
  int folder_fd = -1;                  // the working folder (-1: this process's)
  int report = -1;                     // a failed step's errno goes here
  const AccountIdentity* account = nullptr;
  const gid_t* groups = nullptr;
  std::size_t group_count = 0;
  int last_cap = 0;
  bool no_low_ports = false;
  // A mount namespace of the child's own, with the held program (a detached copy of its mount,
  // `held_tree`) put over its path `file` and, with `read_only_sysctl`, /proc/sys read-only.
  bool own_mounts = false;
  int held_tree = -1;
  bool read_only_sysctl = false;
  int open_max = 1024;                 // where marking descriptors ends without close_range
  bool own_session = false;            // leads a session (and a process group) of its own
};

// Every descriptor from `from` to `to` (inclusive) closes at exec.
void close_at_exec(unsigned from, unsigned to, int open_max) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (unsigned fd = from; fd <= to && fd < static_cast<unsigned>(open_max); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// A step that fails sends its errno down `report` and ends the child; a successful exec closes
// `report`, which tells the parent.
[[noreturn]] void prepare_and_exec(const ChildPlan& plan) {
  const auto fail = [&plan] {
    const int code = errno;
    [[maybe_unused]] const auto sent = ::write(plan.report, &code, sizeof code);
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
  struct sigaction reset{};
  reset.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &reset, nullptr);
  if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 || ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) fail();
  // Before anything of the child's own runs: whatever it starts is in its session and group
  // from the first, and no process of it can join a group of this process's session (the
  // kernel moves a process only into a group of its own session).
  if (plan.own_session && ::setsid() < 0) fail();
  if (plan.own_mounts) {
    // Nothing mounted here reaches the service's namespace; what the system mounts later still
    // reaches this one.
    if (::unshare(CLONE_NEWNS) != 0) fail();
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) fail();
    if (plan.held_tree >= 0 &&
        ::syscall(SYS_move_mount, plan.held_tree, "", AT_FDCWD, plan.file, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      fail();
    }
  }
  if (plan.own_mounts && plan.read_only_sysctl) {
    // Bound onto itself, then made read-only: the child holds no right to undo either.
    if (::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) fail();
    if (::mount(nullptr, "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0) {
      fail();
    }
  }
  if (plan.no_low_ports && !plan.account && ::prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) {
    // Without the right to change the set, this process holds no such right to pass on either,
    // unless it runs as root.
    if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) fail();
  }
  if (plan.account != nullptr) {
    const AccountIdentity& account = *plan.account;
    // While still root: no capability but the kept one can ever come back, whatever runs later.
    for (int cap = 0; cap <= plan.last_cap; ++cap) {
      if (cap != kept_capability && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) fail();
    }
    // The permitted set outlives the change of ids (the effective one is set again below).
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail();
    if (::setgroups(plan.group_count, plan.groups) != 0) fail();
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
  }
  if (plan.folder_fd >= 0 && ::fchdir(plan.folder_fd) != 0) fail();
  // Whatever this process inherited without close-on-exec stays behind too.
  if (plan.kept_fd >= 0) {
    close_at_exec(STDERR_FILENO + 1, static_cast<unsigned>(plan.kept_fd) - 1, plan.open_max);
    close_at_exec(static_cast<unsigned>(plan.kept_fd) + 1, ~0U, plan.open_max);
    if (::fcntl(plan.kept_fd, F_SETFD, 0) != 0) fail();
  } else {
    close_at_exec(STDERR_FILENO + 1, ~0U, plan.open_max);
  }
  ::execve(plan.file, plan.argv, plan.envp);
  fail();
  ::_exit(127);
}

// What to start: the file the kernel runs, the child's first argument, and the held program it
// comes from (null: a plain path).
struct Launch {
  std::string file;
  std::string argv0;
  const FdHeldProgram* held = nullptr;
};

std::expected<pid_t, std::error_code> fork_child(const Launch& launch, const std::vector<std::string>& args,
                                                 int stdout_fd, int stderr_fd, const SpawnLimits& limits) {
  if (limits.account && limits.account->uid == 0) return os_error(EINVAL);
  // Everything the child needs is made before the fork.
  auto argv = make_argv(launch.argv0, args);
  std::vector<char*> envp;
  if (limits.environment) {
    for (const auto& entry : *limits.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<gid_t> groups;
  if (limits.account) groups.assign(limits.account->groups.begin(), limits.account->groups.end());
  UniqueFd folder_fd;
  if (limits.account && !limits.working_folder.empty()) {
    folder_fd.reset(::open(limits.working_folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd) return os_error(errno);
  }
  ChildPlan plan;
  plan.file = launch.file.c_str();
  plan.argv = argv.data();
  plan.envp = limits.environment ? envp.data() : environ;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.folder_fd = folder_fd.get();
  plan.account = limits.account ? &*limits.account : nullptr;
  plan.groups = groups.data();
  plan.group_count = groups.size();
  plan.last_cap = last_capability();
  plan.no_low_ports = limits.no_low_ports;
  plan.own_session = limits.own_session;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.open_max = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  UniqueFd held_tree;
  const std::string held_path = launch.held != nullptr ? launch.held->path().string() : std::string();
  std::string held_path_fd;
  if (launch.held != nullptr) {
    // Root makes mounts of the child's own: the held file is put over its own path there, and
    // the child runs that path (a script's interpreter opens it by that path too). Otherwise
    // the child runs the name in the held folder, checked to lead to the held file
    // (still_the_held_file), and a script's interpreter opens it through the folder's
    // descriptor.
    if (::geteuid() == 0) {
      struct stat st{};
      if (::fstat(launch.held->fd(), &st) == 0 && st.st_nlink > 0) {
        held_tree.reset(static_cast<int>(::syscall(SYS_open_tree, launch.held->fd(), "",
                                                   OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
      }
      plan.own_mounts = true;
      plan.read_only_sysctl = limits.account.has_value();
      if (held_tree) {
        plan.held_tree = held_tree.get();
        plan.file = held_path.c_str();
      } else {
        // The held file lost its name since the check (replaced or removed): it runs by its
        // descriptor, under that number as its name.
        held_path_fd = "/proc/self/fd/" + std::to_string(launch.held->fd());
        plan.file = held_path_fd.c_str();
        if (launch.held->interpreted()) plan.kept_fd = launch.held->fd();
      }
    } else if (launch.held->interpreted()) {
      plan.kept_fd = launch.held->folder_fd();
    }
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  plan.report = report->write.get();
  const pid_t pid = ::fork();
  if (pid < 0) return os_error(errno);
  if (pid == 0) prepare_and_exec(plan);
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

// Where no mount of the child's own puts the held file at its name, the name must still lead to
// that file: only root can change the folder, and a change since the check is refused.
std::expected<void, std::error_code> still_the_held_file(const FdHeldProgram& held) {
  struct stat kept{};
  struct stat named{};
  if (::fstat(held.fd(), &kept) != 0) return os_error(errno);
  if (::fstatat(held.folder_fd(), held.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  if (kept.st_dev != named.st_dev || kept.st_ino != named.st_ino) return os_error(ESTALE);
  return {};
}

std::expected<SpawnedChild, std::error_code> spawn_launch(const Launch& launch, const std::vector<std::string>& args,
                                                          const SpawnLimits& limits) {
  if (launch.held != nullptr && ::geteuid() != 0) {
    if (auto same = still_the_held_file(*launch.held); !same) return std::unexpected(same.error());
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  // The first child of a session of its own makes this process the reaper of its orphans.
  if (limits.own_session) {
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    (void)subreaper;
  }
  std::unique_lock held_lock(held_children_mutex());
  const auto pid = fork_child(launch, args, out->write.get(), err->write.get(), limits);
  if (!pid) return std::unexpected(pid.error());
  held_children().insert(*pid);
  held_lock.unlock();
  // The child stays unreaped until kill_and_reap, so its id cannot be handed to another process
  // before the pidfd is taken here.
  UniqueFd pidfd(open_pidfd(*pid));
  if (!pidfd) {
    const int code = errno;
    if (limits.own_session) ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    std::lock_guard lock(held_children_mutex());
    held_children().erase(*pid);
    return os_error(code);
  }
  SpawnedChild child;
  child.process = std::make_unique<PidfdChild>(*pid, std::move(pidfd), limits.own_session);
  child.stdout_stream = std::make_unique<PipeStream>(std::move(out->read));
  child.stderr_stream = std::make_unique<PipeStream>(std::move(err->read));
  return child;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_with_output(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits) {
  return spawn_launch(Launch{program.string(), program.string(), nullptr}, args, limits);
}

// Every held program of this system is an FdHeldProgram (open_root_program makes no other).
std::expected<SpawnedChild, std::error_code> spawn_with_output(const HeldProgram& program,
                                                               const std::vector<std::string>& args,
                                                               SpawnLimits limits) {
  const auto& held = static_cast<const FdHeldProgram&>(program);
  const Launch launch{"/proc/self/fd/" + std::to_string(held.folder_fd()) + "/" + held.name(), program.path().string(),
                      &held};
  return spawn_launch(launch, args, limits);
}

// Orphans come to this process (the reaper of its sessions' children) with this process as their
// parent. A process started in a session of its own and all it starts stay out of this process's
// session for good (a process can only make a new session, never enter another one), so this
// process's own children in its own session (run_program's, a test's forks), whatever group they
// moved to, and the children it holds are not orphans of a core. Only the parent reaps a child,
// and here only under held_children_mutex() (reap_ended_orphans too), so an id found with this
// process as its parent names that process until it is reaped here.
std::size_t end_orphaned_descendants() {
  constexpr int rounds = 64;
  std::size_t left = 0;
  for (int round = 0; round <= rounds; ++round) {
    std::lock_guard lock(held_children_mutex());
    const std::vector<pid_t> found = orphans(false);
    left = found.size();
    if (found.empty() || round == rounds) break;
    // All are killed before any is reaped, so none of them can start another in between.
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    for (const pid_t pid : found) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return left;
}

void reap_ended_orphans() {
  // Nothing of this process's has ended (one call, without reaping): nothing to look for. What
  // has ended may be a held child or one of this process's own session, whose end belongs to
  // whoever waits for it; those are left alone below.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  std::lock_guard lock(held_children_mutex());
  for (const pid_t pid : orphans(true)) ::waitpid(pid, nullptr, WNOHANG);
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
  const auto pid = spawn_searched(program, args, out->write.get(), err->write.get());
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
