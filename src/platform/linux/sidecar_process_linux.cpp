// The client's own core runs under a keeper: a process of its own between the client and the
// core, which is the reaper of everything the core's tree leaves (PR_SET_CHILD_SUBREAPER) and
// ends that tree with the core. The client itself never becomes a reaper of orphans: its other
// children (the desktop's launchers, the browser it opens) and theirs are none of this layer's
// business, and nothing here waits for, reaps or kills any process but the keeper, which ends
// and reaps only its own children.
//
// The keeper is this program again (/proc/self/exe), taken over by keeper_entry before anything
// else of it runs: a fork of the client kept alive instead would hold a copy of every page the
// client writes later. Client, keeper and core each watch the one before: the keeper gets SIGTERM
// when the client ends, however it ends (PR_SET_PDEATHSIG; SIGKILL too), and then ends the tree;
// the core gets SIGKILL when the keeper ends. The keeper leads a process group of its own, so a
// kill of the client's group leaves it to do that; the core leads a session of its own, so
// nothing of its tree can join the client's group or session.
//
// Keeper to client, on a pipe: a Report when the core started (its id) or could not be, and one
// when the core has ended with its whole tree (or what is left of it once the rounds gave up).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/process_tree.h"
#include "platform/sidecar_lines.h"
#include "platform/sidecar_process.h"

extern char** environ;

namespace pelio::platform {
namespace {

// argv[1] of a keeper: what tells keeper_entry that this start of the program is one.
constexpr char keeper_mark[] = "--pelio-core-keeper-a6f1";
// The keeper's name in the process list.
constexpr char keeper_name[] = "pelio-keeper";
// The keeper's descriptor for its reports (standard input, output and error are the core's).
constexpr int keeper_report_fd = 3;
// How many rounds of ending the tree run before the client is told what is left (the keeper goes
// on until nothing is).
constexpr int tree_rounds = 64;

struct Report {
  enum Kind : int { Started = 1, Failed = 2, Ended = 3 };
  int kind = 0;
  int value = 0;   // Started: the core's id; Failed: errno; Ended: how the core ended (si_code)
  int status = 0;  // Ended: its code or signal (si_status)
  int left = 0;    // Ended: processes of the tree still there after tree_rounds
};

std::string system_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Through syscall(): the C library of this system has no wrappers for them.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }
int close_range_from(unsigned first, unsigned last) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void send_report(int fd, const Report& report) {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// ---- The keeper (a process of its own, single-threaded, before any constructor of this program
// but the C library's has run: system calls only) ----

void wait_for(pid_t pid, siginfo_t* info) {
  siginfo_t ignored{};
  while (::waitid(P_PID, static_cast<id_t>(pid), info != nullptr ? info : &ignored, WEXITED | __WALL) != 0 &&
         errno == EINTR) {
  }
}

// Ends the core and everything of its tree: the core's group and the core first (still unreaped,
// so its id, the group's, names nothing else), then every child of the keeper (whatever left
// the core's tree came here as an orphan, in whatever group or session it moved to), all of a
// round killed before any is reaped, so none of them can start another in between. The core's
// end goes to the client once it is reaped and the tree is gone, or after tree_rounds with the
// count of what is left; the keeper still goes on until it has no child.
[[noreturn]] void end_tree(pid_t core) {
  ::kill(-core, SIGKILL);
  ::kill(core, SIGKILL);
  siginfo_t core_end{};
  wait_for(core, &core_end);
  Report ended{Report::Ended, core_end.si_code, core_end.si_status, 0};
  bool told = false;
  const pid_t self = ::getpid();
  for (int round = 0;; ++round) {
    constexpr std::size_t batch = 1024;
    pid_t found[batch];
    std::size_t count = 0;
    std::size_t total = 0;
    tree::each_child(self, [&](pid_t pid, const tree::ProcessFacts&) {
      ++total;
      if (count < batch) found[count++] = pid;
    });
    if (total == 0) {
      // None is listed: the kernel has the last word. No child at all: the tree is gone; one
      // that ended is reaped by its id; one that /proc does not show is waited for.
      siginfo_t any{};
      if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
        if (errno == ECHILD) break;
        continue;
      }
      if (any.si_pid == 0) {
        while (::waitid(P_ALL, 0, &any, WEXITED | WNOWAIT | __WALL) != 0 && errno == EINTR) {
        }
      }
      if (any.si_pid != 0) wait_for(any.si_pid, nullptr);
      continue;
    }
    if (round == tree_rounds && !told) {
      ended.left = static_cast<int>(total);
      send_report(keeper_report_fd, ended);
      told = true;
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(found[i], SIGKILL);
    for (std::size_t i = 0; i < count; ++i) wait_for(found[i], nullptr);
  }
  if (!told) send_report(keeper_report_fd, ended);
  ::_exit(0);
}

// In the core between fork and exec.
[[noreturn]] void exec_core(pid_t keeper, const char* path, char* const* argv, char* const* envp, int report) {
  const auto fail = [report](int code) {
    [[maybe_unused]] const auto n = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  // Set before the check: a keeper that died before the signal was armed is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != keeper) ::_exit(127);
  // Before anything of the core's own runs: whatever it starts is in its session from the first.
  if (::setsid() < 0) fail(errno);
  // No blocked signals and default dispositions (the keeper blocked them all).
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard input, output and error are the keeper's (the client's null and pipes); only the
  // exec's report pipe stays until the exec closes it.
  const unsigned keep = static_cast<unsigned>(report);
  if (keep > STDERR_FILENO + 1 && close_range_from(STDERR_FILENO + 1, keep - 1) != 0) fail(errno);
  if (close_range_from(keep + 1, ~0U) != 0) fail(errno);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

// argv: the mark, the client's id, the core's path and its arguments.
[[noreturn]] void keep(char** argv, char** envp) {
  // The keeper's signals are its own, whoever started it: the client blocks them all before the
  // exec, but anyone can start this program with the mark, with none blocked or SIGCHLD ignored.
  // A SIGCHLD not blocked at its default is dropped as it comes, and sigwaitinfo below would wait
  // for ever beside an ended child; one ignored would reap the core before its end is read. So
  // every signal is blocked (the client's end, SIGTERM, waits here), and the two taken have their
  // defaults.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  int signal_error = 0;
  if (::sigaction(SIGCHLD, &standard, nullptr) != 0 || ::sigaction(SIGTERM, &standard, nullptr) != 0) signal_error = errno;
  ::prctl(PR_SET_NAME, keeper_name, 0, 0, 0);
  // The keeper ends with the client that made it: its parent-death signal is armed here too (one
  // started by hand had no client to arm it), before the check, so a parent that ends in between
  // is seen. A parent other than the client named, or one that ended before the exec: nothing
  // starts.
  pid_t client = 0;
  for (const char* c = argv[2]; *c >= '0' && *c <= '9'; ++c) client = client * 10 + (*c - '0');
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != client) ::_exit(0);
  const auto failed = [](int code) {
    send_report(keeper_report_fd, Report{Report::Failed, code, 0, 0});
    ::_exit(0);
  };
  if (signal_error != 0) failed(signal_error);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failed(errno);
  const int report_flags = ::fcntl(keeper_report_fd, F_GETFD);
  if (report_flags < 0 || ::fcntl(keeper_report_fd, F_SETFD, report_flags | FD_CLOEXEC) != 0) failed(errno);

  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) failed(errno);
  const pid_t keeper = ::getpid();
  const pid_t core = ::fork();
  if (core < 0) failed(errno);
  if (core == 0) exec_core(keeper, argv[3], argv + 3, envp, exec_report[1]);
  ::close(exec_report[1]);
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    wait_for(core, nullptr);
    failed(code);
  }
  send_report(keeper_report_fd, Report{Report::Started, core, 0, 0});

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  for (;;) {
    // Whatever of the tree has ended is reaped, each by its id, so none stays a zombie (and a
    // process of the account's limit) while the core runs; the core's own end ends the rest.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid == 0) break;
      if (info.si_pid == core) end_tree(core);
      wait_for(info.si_pid, nullptr);
    }
    siginfo_t signal{};
    const int got_signal = ::sigwaitinfo(&wanted, &signal);
    if (got_signal == SIGTERM) end_tree(core);
  }
}

// Runs before main and every constructor of this program: a start as a keeper never returns.
__attribute__((constructor(101))) void keeper_entry(int argc, char** argv, char** envp) {
  if (argc >= 4 && argv != nullptr && std::strcmp(argv[1], keeper_mark) == 0) keep(argv, envp);
}

// ---- The client's side ----

struct ChildState {
  pid_t pid = 0;      // the core's
  int keeper = -1;    // the keeper's pidfd
  ChildEventSink sink;

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // the Terminated event was delivered: the core and its tree are gone
  ChildTermination termination;
  int left = 0;       // processes of the tree that were still there when the keeper reported

  ~ChildState() { close_fd(keeper); }
};

// One output pipe of the core, cut into lines.
struct OutputPipe {
  int fd = -1;
  ChildEvent::Kind kind;
  LineCutter lines;

  void deliver(ChildState& state, std::string line) const { state.sink(ChildEvent{kind, std::move(line), {}}); }

  // Reads what is there now (the pipe does not block). At the end of the stream, or on a read
  // failure, the last partial line is delivered and the pipe closed.
  void drain(ChildState& state) {
    char buffer[8192];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        lines.add(std::string_view(buffer, static_cast<std::size_t>(n)), [&](std::string line) { deliver(state, std::move(line)); });
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) state.sink(ChildEvent{ChildEvent::Kind::Error, "read failed: " + system_text(errno), {}});
      finish(state);
    }
  }

  void finish(ChildState& state) {
    lines.finish([&](std::string line) { deliver(state, std::move(line)); });
    close_fd(fd);
  }
};

// Reads one whole report if one is there (the pipe does not block): false at its end.
std::optional<Report> take_report(int& fd) {
  Report report;
  for (;;) {
    const ssize_t n = ::read(fd, &report, sizeof report);
    if (n == static_cast<ssize_t>(sizeof report)) return report;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    close_fd(fd);  // its end, or a report cut short (the keeper writes each whole)
    return std::nullopt;
  }
}

void watch(const std::shared_ptr<ChildState>& state, int out_fd, int err_fd, int report_fd) {
  OutputPipe pipes[2] = {{out_fd, ChildEvent::Kind::Stdout, {}}, {err_fd, ChildEvent::Kind::Stderr, {}}};
  std::optional<Report> ended;
  while (!ended) {
    pollfd fds[4] = {{pipes[0].fd, POLLIN, 0}, {pipes[1].fd, POLLIN, 0}, {report_fd, POLLIN, 0}, {state->keeper, POLLIN, 0}};
    const int ready = ::poll(fds, 4, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) pipes[i].drain(*state);
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) ended = take_report(report_fd);
    // A keeper that ended without its report (killed itself) took the core with it.
    if (!ended && (fds[3].revents != 0 || report_fd < 0)) {
      if (report_fd >= 0) ended = take_report(report_fd);
      break;
    }
  }
  // The core has ended. Whatever it wrote is in the pipes now; a process it started may keep
  // them open while it is ended, so only what is there is read and the pipes are closed.
  for (auto& pipe : pipes) {
    pipe.drain(*state);
    pipe.finish(*state);
  }
  close_fd(report_fd);
  ChildTermination termination;
  if (!ended) {
    termination.signal = SIGKILL;
  } else if (ended->value == CLD_EXITED) {
    termination.code = ended->status;
  } else if (ended->value == CLD_KILLED || ended->value == CLD_DUMPED) {
    termination.signal = ended->status;
  }
  {
    std::lock_guard lock(state->mutex);
    state->termination = termination;
    state->left = ended ? ended->left : 0;
  }
  state->sink(ChildEvent{ChildEvent::Kind::Terminated, {}, termination});
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
  }
  state->changed.notify_all();
  // The keeper, this process's child, is reaped here once it has ended (after the rest of the
  // tree, when the rounds gave up early).
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state->keeper), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

class LinuxSidecarChild final : public SidecarChild {
 public:
  explicit LinuxSidecarChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(state_->pid); }

  std::expected<void, std::string> kill() override {
    std::unique_lock lock(state_->mutex);
    // The pidfd names the keeper even once it has ended, so the signal never reaches another
    // process; a keeper that is gone took the core with it.
    if (!state_->done && signal_pidfd(state_->keeper, SIGTERM) != 0 && errno != ESRCH) {
      return std::unexpected(system_text(errno));
    }
    state_->changed.wait(lock, [&] { return state_->done; });
    if (state_->left != 0) {
      return std::unexpected(std::to_string(state_->left) + " processes the core started could not be ended yet");
    }
    return {};
  }

  ChildTermination wait() override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->done; });
    return state_->termination;
  }

 private:
  std::shared_ptr<ChildState> state_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

std::expected<void, std::string> open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  pipe.read = fds[0];
  pipe.write = fds[1];
  return {};
}

// Runs every start of a keeper on one thread that lives as long as the process. The kernel sends
// a child its parent-death signal when the thread that forked it ends, not the process: a
// worker thread of a pool that retires would end the core with it.
class ForkThread {
 public:
  static ForkThread& instance() {
    static ForkThread* thread = new ForkThread();  // never destroyed: the thread never ends
    return *thread;
  }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([&task] { task(); });
    }
    changed_.notify_one();
    return result.get();
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

// In the keeper between fork and exec: only calls that are safe after forking a process with
// threads. Any failure is sent to the parent through `report` (close-on-exec, so a successful
// exec sends nothing) and ends the child.
[[noreturn]] void exec_keeper(pid_t parent, char* const* argv, int out_fd, int err_fd, int keeper_report, int report) {
  const auto fail = [&report](int code) {
    [[maybe_unused]] const auto n = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  // Every signal stays blocked through the exec, until the keeper waits for the ones it takes:
  // the client's end, armed here, is never missed.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(errno);
  // Every descriptor the keeper gets is first put above the ones it gets them as, so no dup2
  // below overwrites another (a thread of the client may have freed 0 to 3 since the pipes were
  // made). The report pipe stays close-on-exec: the exec itself says it succeeded.
  const auto above = [&](int fd, int command) {
    if (fd > keeper_report_fd) return fd;
    const int moved = ::fcntl(fd, command, keeper_report_fd + 1);
    if (moved < 0) fail(errno);
    return moved;
  };
  report = above(report, F_DUPFD_CLOEXEC);
  out_fd = above(out_fd, F_DUPFD);
  err_fd = above(err_fd, F_DUPFD);
  keeper_report = above(keeper_report, F_DUPFD);
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (opened < 0) fail(errno);
  const int null = above(opened, F_DUPFD);
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0 ||
      ::dup2(keeper_report, keeper_report_fd) < 0) {
    fail(errno);
  }
  // Descriptors of libraries that did not ask for close-on-exec must not reach the keeper or
  // the core either; only the report pipe stays until the exec closes it.
  const unsigned keep = static_cast<unsigned>(report);
  if (keep > keeper_report_fd + 1 && close_range_from(keeper_report_fd + 1, keep - 1) != 0) fail(errno);
  if (close_range_from(keep + 1, ~0U) != 0) fail(errno);
  ::execve("/proc/self/exe", argv, environ);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<SidecarChild>, std::string> spawn_sidecar(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        ChildEventSink sink) {
  Pipe out;
  Pipe err;
  Pipe keeper_reports;
  Pipe report;
  if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(keeper_reports); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(report); !opened) return std::unexpected(opened.error());

  const pid_t parent = ::getpid();
  const std::string client = std::to_string(parent);
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(keeper_name));
  argv.push_back(const_cast<char*>(keeper_mark));
  argv.push_back(const_cast<char*>(client.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto [pid, fork_error] = ForkThread::instance().run([&] {
    const pid_t forked = ::fork();
    if (forked == 0) exec_keeper(parent, argv.data(), out.write, err.write, keeper_reports.write, report.write);
    return std::pair<pid_t, int>(forked, forked < 0 ? errno : 0);
  });
  if (pid < 0) return std::unexpected(system_text(fork_error));
  close_fd(out.write);
  close_fd(err.write);
  close_fd(keeper_reports.write);
  close_fd(report.write);
  const auto reap_keeper = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  // Nothing comes through the report pipe when the exec succeeded (it closed the child's end).
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(report.read, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    reap_keeper();
    return std::unexpected(system_text(code));
  }
  // The keeper is not reaped before its pidfd exists, so its process id cannot have been reused.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGTERM);
    reap_keeper();
    return std::unexpected(system_text(error));
  }
  // The keeper's first word: the core runs, or why it could not start.
  Report first;
  while ((got = ::read(keeper_reports.read, &first, sizeof first)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof first) || first.kind != Report::Started) {
    ::close(pidfd);
    reap_keeper();
    if (got == static_cast<ssize_t>(sizeof first) && first.kind == Report::Failed) {
      return std::unexpected(system_text(first.value));
    }
    return std::unexpected(std::string("the core's keeper ended before the core started"));
  }
  ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, ::fcntl(err.read, F_GETFL) | O_NONBLOCK);
  ::fcntl(keeper_reports.read, F_SETFL, ::fcntl(keeper_reports.read, F_GETFL) | O_NONBLOCK);

  auto state = std::make_shared<ChildState>();
  state->pid = first.value;
  state->keeper = pidfd;
  state->sink = std::move(sink);
  const int out_fd = std::exchange(out.read, -1);
  const int err_fd = std::exchange(err.read, -1);
  const int report_fd = std::exchange(keeper_reports.read, -1);
  std::thread([state, out_fd, err_fd, report_fd] { watch(state, out_fd, err_fd, report_fd); }).detach();
  return std::make_unique<LinuxSidecarChild>(std::move(state));
}

}  // namespace pelio::platform

namespace pelio::platform {
std::string_view executable_suffix() { return ""; }
}  // namespace pelio::platform
