#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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

}  // namespace

std::expected<std::unique_ptr<SidecarChild>, std::string> spawn_sidecar(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        ChildEventSink sink) {
  Pipe out;
  Pipe err;
  if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // Descriptors of libraries that did not ask for close-on-exec must not reach the core either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with no blocked signals and default dispositions, whatever this process
  // chose for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(system_text(rc));
  close_fd(out.write);
  close_fd(err.write);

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
