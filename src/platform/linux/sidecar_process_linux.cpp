#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sidecar_process.h"

extern char** environ;

namespace pelio::platform {
namespace {

// A line longer than this is delivered in pieces, so a child that never writes a line feed
// cannot make the watcher hold an unbounded buffer.
constexpr std::size_t max_line_bytes = 64 * 1024;

std::string system_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Through syscall(): the C library of this system has no wrappers for them.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct ChildState {
  pid_t pid = 0;
  int pidfd = -1;
  ChildEventSink sink;

  std::mutex mutex;
  std::condition_variable changed;
  bool reaped = false;  // waitid has collected the child; its pidfd no longer names a process
  bool done = false;    // the Terminated event was delivered
  ChildTermination termination;

  ~ChildState() { close_fd(pidfd); }
};

// One output pipe of the child, cut into lines.
struct OutputPipe {
  int fd = -1;
  ChildEvent::Kind kind;
  std::string pending;

  void deliver(ChildState& state, std::string line) const { state.sink(ChildEvent{kind, std::move(line), {}}); }

  void split(ChildState& state) {
    std::size_t start = 0;
    for (std::size_t at; (at = pending.find('\n', start)) != std::string::npos; start = at + 1) {
      deliver(state, pending.substr(start, at - start));
    }
    pending.erase(0, start);
    while (pending.size() >= max_line_bytes) {
      deliver(state, pending.substr(0, max_line_bytes));
      pending.erase(0, max_line_bytes);
    }
  }

  // Reads what is there now (the pipe does not block). At the end of the stream, or on a read
  // failure, the last partial line is delivered and the pipe closed.
  void drain(ChildState& state) {
    char buffer[8192];
    while (fd >= 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        split(state);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) state.sink(ChildEvent{ChildEvent::Kind::Error, "read failed: " + system_text(errno), {}});
      finish(state);
    }
  }

  void finish(ChildState& state) {
    if (!pending.empty()) deliver(state, std::exchange(pending, {}));
    close_fd(fd);
  }
};

void watch(const std::shared_ptr<ChildState>& state, int out_fd, int err_fd) {
  OutputPipe pipes[2] = {{out_fd, ChildEvent::Kind::Stdout, {}}, {err_fd, ChildEvent::Kind::Stderr, {}}};
  for (;;) {
    pollfd fds[3] = {{pipes[0].fd, POLLIN, 0}, {pipes[1].fd, POLLIN, 0}, {state->pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; fall through to the blocking wait
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) pipes[i].drain(*state);
    }
    if (fds[2].revents != 0) break;
  }
  // The child has ended. Whatever it wrote is in the pipes now; a process it started may keep
  // them open, so only what is there is read and the pipes are closed.
  for (auto& pipe : pipes) {
    pipe.drain(*state);
    pipe.finish(*state);
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state->pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
  ChildTermination termination;
  if (info.si_code == CLD_EXITED) {
    termination.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    termination.signal = info.si_status;
  }
  {
    std::lock_guard lock(state->mutex);
    state->reaped = true;
    state->termination = termination;
  }
  state->sink(ChildEvent{ChildEvent::Kind::Terminated, {}, termination});
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
  }
  state->changed.notify_all();
}

class LinuxSidecarChild final : public SidecarChild {
 public:
  explicit LinuxSidecarChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(state_->pid); }

  std::expected<void, std::string> kill() override {
    std::unique_lock lock(state_->mutex);
    if (!state_->reaped && signal_pidfd(state_->pidfd, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(system_text(errno));
    }
    // SIGKILL cannot be refused; the watcher reaps the child and delivers its end.
    state_->changed.wait(lock, [&] { return state_->done; });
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

// Runs every start of a child on one thread that lives as long as the process. The kernel sends
// a child its parent-death signal when the thread that forked it ends, not the process: a
// worker thread of a pool that retires would take the core with it.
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

int close_range_from(unsigned first, unsigned last) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, 0U));
}

// In the child between fork and exec: only calls that are safe after forking a process with
// threads. Any failure is sent to the parent through `report` (close-on-exec, so a successful
// exec sends nothing) and ends the child.
[[noreturn]] void exec_child(pid_t parent, const char* path, char* const* argv, int out_fd, int err_fd, int report) {
  const auto fail = [report](int code) {
    [[maybe_unused]] const auto n = ::write(report, &code, sizeof code);
    ::_exit(127);
  };
  // Set before the check: a parent that died before the signal was armed is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // No blocked signals and default dispositions, whatever this process chose for itself.
  struct sigaction standard{};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Without close-on-exec: should it land on descriptor 0 itself, it must stay open.
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) fail(errno);
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) {
    fail(errno);
  }
  // Descriptors of libraries that did not ask for close-on-exec must not reach the core either;
  // only the report pipe stays until the exec closes it.
  const unsigned keep = static_cast<unsigned>(report);
  if (keep > STDERR_FILENO + 1 && close_range_from(STDERR_FILENO + 1, keep - 1) != 0) fail(errno);
  if (close_range_from(keep + 1, ~0U) != 0) fail(errno);
  ::execve(path, argv, environ);
  fail(errno);
  ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<SidecarChild>, std::string> spawn_sidecar(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        ChildEventSink sink) {
  Pipe out;
  Pipe err;
  Pipe report;
  if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(report); !opened) return std::unexpected(opened.error());

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The core must not outlive this process (killed or not): a core left behind keeps its ports
  // and is adopted by the next client without its secret. The child asks for SIGKILL when its
  // parent dies, right after the fork, before anything else can happen.
  const pid_t parent = ::getpid();
  const auto [pid, fork_error] = ForkThread::instance().run([&] {
    const pid_t forked = ::fork();
    if (forked == 0) exec_child(parent, path.c_str(), argv.data(), out.write, err.write, report.write);
    return std::pair<pid_t, int>(forked, forked < 0 ? errno : 0);
  });
  if (pid < 0) return std::unexpected(system_text(fork_error));
  close_fd(out.write);
  close_fd(err.write);
  close_fd(report.write);
  // Nothing comes through the report pipe when the exec succeeded (it closed the child's end).
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(report.read, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_text(code));
  }

  // The child is not reaped before its pidfd exists, so its process id cannot have been reused.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(system_text(code));
  }
  ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, ::fcntl(err.read, F_GETFL) | O_NONBLOCK);

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  state->pidfd = pidfd;
  state->sink = std::move(sink);
  const int out_fd = std::exchange(out.read, -1);
  const int err_fd = std::exchange(err.read, -1);
  std::thread([state, out_fd, err_fd] { watch(state, out_fd, err_fd); }).detach();
  return std::make_unique<LinuxSidecarChild>(std::move(state));
}

}  // namespace pelio::platform

namespace pelio::platform {
std::string_view executable_suffix() { return ""; }
}  // namespace pelio::platform
