/*
 * Manages a service as a systemd unit and also runs the service's own side of the notify protocol.
 * For management, a connection opens or creates a handle, which edits the unit file directly and
 * leaves the rest to systemctl, reloading systemd after each edit. Inside the service, the
 * dispatcher turns SIGTERM into a stop control while the service body runs on a worker thread and
 * reports its status as datagrams. The handler and a stop that came too early are shared between
 * those threads under one mutex.
 */
#include "platform/linux/systemd_service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/fd.h"
#include "platform/linux/systemd_unit.h"
#include "platform/process.h"
#include "platform/service_ipc.h"

namespace pelio::platform {
namespace {

std::unexpected<std::string> manager_failure() { return std::unexpected(std::string(service_manager_failure)); }

std::string unit_name(std::string_view service) { return std::string(service) + ".service"; }

// Sends one message of the notify protocol to the socket systemd named in NOTIFY_SOCKET.
bool notify(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  // A path that fills sun_path is refused rather than cut: with its 108 bytes, 107 characters is
  // the longest accepted.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // The length counts just the bytes of the name, since an abstract name is delimited by its
  // length and not by a null. For /run/systemd/notify that is the 2 bytes before sun_path plus 19,
  // so 21.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent =
      ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), size);
  return sent == static_cast<ssize_t>(message.size());
}

// With create_new an existing file makes the open fail, so a unit already there is not
// overwritten. Without it the file must exist, and is emptied before the write. A symbolic link as
// the last path component is refused either way, and a short write counts as failure.
bool write_unit(const std::filesystem::path& path, std::string_view text, bool create_new) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (create_new ? O_CREAT | O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

class SystemdService final : public ServiceHandle {
 public:
  SystemdService(const SystemdOptions& options, std::string name, ServiceDefinition definition)
      : options_(options), name_(std::move(name)), definition_(std::move(definition)) {}

  // Asks systemd on each call and keeps no state of its own. ActiveState values not named here,
  // such as inactive and failed, are reported as Stopped.
  ServiceResult<ServiceState> query_state() override {
    const auto run = systemctl({"show", "--property=ActiveState", "--value", unit_name(name_)});
    if (!run) return std::unexpected(run.error());
    std::string state = *run;
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    if (state == "active" || state == "reloading") return ServiceState::Running;
    if (state == "activating") return ServiceState::StartPending;
    if (state == "deactivating") return ServiceState::StopPending;
    return ServiceState::Stopped;
  }

  ServiceResult<void> start() override { return checked({"start", unit_name(name_)}); }

  // Returns once the stop job is queued, without waiting for the service to end; query_state shows
  // how far it has got. The start above has no such option and waits for its job.
  ServiceResult<void> send_stop() override { return checked({"stop", "--no-block", unit_name(name_)}); }

  ServiceResult<void> remove() override {
    // The reload runs only after the file is gone, so that systemd drops the definition it had
    // loaded. A unit file that is already missing is a failure.
    if (::unlink(unit_path().c_str()) != 0) return manager_failure();
    return checked({"daemon-reload"});
  }

  ServiceResult<void> set_description(std::string_view text) override {
    if (definition_.executable.empty()) return manager_failure();  // opened, not created here
    // The whole unit is generated again from the definition, which is why a handle without one has
    // to be turned away first.
    if (!write_unit(unit_path(), unit_text(text), false)) return manager_failure();
    return checked({"daemon-reload"});
  }

  std::filesystem::path unit_path() const { return options_.unit_folder / unit_name(name_); }

  std::string unit_text(std::string_view description) const {
    return systemd_unit_text(definition_, description, helper_service_socket_path().parent_path(),
                             helper_service_log_path().parent_path());
  }

  ServiceResult<std::string> systemctl(const std::vector<std::string>& args) const {
    const auto run = run_program(options_.systemctl, args);
    // A program that could not be run and one that exited with a nonzero code give the same error;
    // its output is not passed on.
    if (!run || run->exit_code != 0) return manager_failure();
    return run->output;
  }

  ServiceResult<void> checked(const std::vector<std::string>& args) const {
    if (auto run = systemctl(args); !run) return std::unexpected(run.error());
    return {};
  }

 private:
  // Borrowed from the manager by way of the connection, so the manager must outlive every handle.
  const SystemdOptions& options_;
  std::string name_;
  ServiceDefinition definition_;
};

class SystemdConnection final : public ServiceManagerConnection {
 public:
  explicit SystemdConnection(const SystemdOptions& options) : options_(options) {}

  ServiceResult<std::unique_ptr<ServiceHandle>> open_service(std::string_view name, std::uint32_t) override {
    auto service = std::make_unique<SystemdService>(options_, std::string(name), ServiceDefinition{});
    struct stat st{};
    // Existence is judged by the unit file alone, without asking systemd. lstat does not follow
    // links, so a unit that is a symbolic link does not count as installed here.
    if (::lstat(service->unit_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return manager_failure();
    return service;
  }

  ServiceResult<std::unique_ptr<ServiceHandle>> create_service(const ServiceDefinition& definition,
                                                            std::uint32_t) override {
    auto service = std::make_unique<SystemdService>(options_, definition.name, definition);
    // The display name serves as the first description, until set_description replaces it.
    if (!write_unit(service->unit_path(), service->unit_text(definition.display_name), true)) {
      return manager_failure();
    }
    if (auto reloaded = service->checked({"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
    return service;
  }

 private:
  const SystemdOptions& options_;
};

class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdOptions options) : options_(std::move(options)) {}

  ServiceResult<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t) override {
    struct stat st{};
    // The marker directory tells whether systemd is running this system; without it no connection
    // is made and systemctl is not tried.
    if (::stat(options_.booted_marker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return manager_failure();
    return std::make_unique<SystemdConnection>(options_);
  }

  // Started by systemd as a notify service, NOTIFY_SOCKET is set. The stop control arrives as
  // SIGTERM: it is blocked in every thread and read here, on the calling (main) thread, while
  // `service_main` runs on a thread of its own.
  ServiceResult<void> run_dispatcher(std::string_view, std::function<void()> service_main) override {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return manager_failure();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // Blocked before the worker starts, because a new thread inherits the mask of its creator. A
    // thread with SIGTERM unblocked could take the signal by its default action and end the
    // process before signal_fd is read.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return manager_failure();
    UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    UniqueFd done_fd(::eventfd(0, EFD_CLOEXEC));
    if (!signal_fd || !done_fd) return manager_failure();

    std::thread worker([&] {
      service_main();
      const std::uint64_t one = 1;
      // Wakes the poll below, which otherwise has no way to learn that service_main returned.
      [[maybe_unused]] const auto written = ::write(done_fd.get(), &one, sizeof one);
    });
    pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {done_fd.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Only the end of service_main leaves the loop normally. A stop is just passed on, and the
      // loop keeps waiting while the service winds down.
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          deliver(service_control::stop);
        }
      }
    }
    // The worker uses service_main and done_fd by reference, so both must stay alive until it has
    // ended.
    worker.join();
    return {};
  }

  ServiceResult<void> register_control_handler(std::string_view, ServiceControlHandler handler) override {
    std::unique_lock lock(mutex_);
    handler_ = std::move(handler);
    // A SIGTERM that came before the handler existed is handed over now.
    if (stop_pending_) {
      stop_pending_ = false;
      // The handler is called on a copy and with the mutex released, so it may call back into this
      // object without deadlock. Here it runs on the registering thread; a later stop reaches it
      // on the dispatcher's thread.
      auto copy = handler_;
      lock.unlock();
      copy(service_control::stop);
    }
    return {};
  }

  ServiceResult<void> report_status(const ServiceStatus& status) override {
    std::string message;
    switch (status.state) {
      case ServiceState::StartPending:
        // Milliseconds become the microseconds systemd expects: a hint of 3000 is sent as 3000000.
        // The ULL factor makes the product 64 bits wide, so a large hint does not wrap.
        message = "STATUS=Starting\nEXTEND_TIMEOUT_USEC=" + std::to_string(status.wait_hint_ms * 1000ULL);
        break;
      case ServiceState::Running: message = "READY=1\nSTATUS=Running"; break;
      case ServiceState::StopPending:
        message = "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=" + std::to_string(status.wait_hint_ms * 1000ULL);
        break;
      case ServiceState::Stopped: message = "STATUS=Stopped"; break;
      default: message = "STATUS=" + std::to_string(static_cast<std::uint32_t>(status.state)); break;
    }
    if (!notify(message)) return manager_failure();
    return {};
  }

 private:
  void deliver(std::uint32_t control) {
    std::unique_lock lock(mutex_);
    if (!handler_) {
      // Kept as a flag and not a count: several SIGTERMs before registration become a single stop.
      stop_pending_ = true;
      return;
    }
    auto copy = handler_;
    lock.unlock();
    copy(control);
  }

  SystemdOptions options_;
  std::mutex mutex_;
  ServiceControlHandler handler_;
  bool stop_pending_ = false;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdOptions options) {
  return std::make_unique<SystemdServiceManager>(std::move(options));
}

std::unique_ptr<ServiceManager> make_system_service_manager() { return make_systemd_service_manager(); }

}  // namespace pelio::platform
