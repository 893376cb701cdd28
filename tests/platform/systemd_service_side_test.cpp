// The service side of the systemd backend without systemd: the state reports arrive on a
// notify socket of the test's own, and SIGTERM reaches the control handler as the stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kit/temp_data_home.h"
#include "platform/linux/systemd_service_manager.h"

namespace pelio::platform {
namespace {

TEST(SystemdServiceSide, WithoutANotifySocketTheDispatcherRefusesAtOnce) {
  const test::ScopedEnv no_notify("NOTIFY_SOCKET", std::nullopt);
  auto manager = make_systemd_service_manager();
  bool ran = false;
  const auto result = manager->run_dispatcher("Pelio_service", [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "IO error in winapi call");
  EXPECT_FALSE(ran);
}

// A service body that reports like the helper service and ends on the stop control.
int run_service_body() {
  auto manager = make_systemd_service_manager();
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  int finished = 99;
  const auto dispatched = manager->run_dispatcher("Pelio_service", [&] {
    (void)manager->register_control_handler("Pelio_service", [&](std::uint32_t control) {
      std::lock_guard lock(mutex);
      if (control == service_control::stop) stop = true;
      stopped.notify_all();
      return control_done;
    });
    (void)manager->report_status({ServiceState::StartPending, 0, 10000, 0});
    (void)manager->report_status({ServiceState::Running, 5, 0, 0});
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
    lock.unlock();
    (void)manager->report_status({ServiceState::StopPending, 0, 10000, 0});
    (void)manager->report_status({ServiceState::Stopped, 0, 0, 0});
    finished = 0;
  });
  return dispatched && finished == 0 ? 0 : 1;
}

TEST(SystemdServiceSide, ReportsByNotificationAndStopsOnSigterm) {
  const test::TempDir folder;
  const auto socket_path = folder.path() / "notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // In a child of its own: the backend blocks SIGTERM for the whole process it runs in.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    ::_exit(run_service_body());
  }
  std::vector<std::string> messages;
  const auto receive = [&] {
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
    return true;
  };
  ASSERT_TRUE(receive());
  ASSERT_TRUE(receive());
  ::kill(child, SIGTERM);
  ASSERT_TRUE(receive());
  ASSERT_TRUE(receive());
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fd);

  const std::vector<std::string> expected = {
      "STATUS=Starting\nEXTEND_TIMEOUT_USEC=10000000",
      "READY=1\nSTATUS=Running",
      "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=10000000",
      "STATUS=Stopped",
  };
  EXPECT_EQ(messages, expected);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelio::platform
