// One account floods the service's socket with bare connects (connect, close, again, from one
// thread: the listen queue fills faster than the server takes it) while another account
// switches its core on and off through the client. The client waits for a place in the queue,
// so the victim's requests are slowed, never failed. Runs only as root (throw-away accounts).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "service/ipc_client.h"
#include "service/service_kit.h"
#include "service/two_accounts.h"

namespace pelio::helper {
namespace {

class ConnectFlood : public TwoAccountsTest<ScriptCore> {};

// Connects and closes on `socket` as `uid`, as fast as one thread can, until `stop` is readable;
// writes one byte to `ready` once the flood runs. Returns the flooder's process id.
pid_t start_flood(std::uint32_t uid, const std::filesystem::path& socket, int ready, int stop, int others_end) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(others_end);  // the test's end of `stop`: its close is the flooder's end
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  pollfd stopped{stop, POLLIN, 0};
  for (unsigned long i = 0;; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (i == 1000) {
      const char byte = 1;
      [[maybe_unused]] const auto sent = ::write(ready, &byte, 1);
    }
    if (i % 256 == 0 && ::poll(&stopped, 1, 0) > 0) ::_exit(0);
  }
}

TEST_F(ConnectFlood, AnotherAccountsStartsAndProbesAllSucceed) {
  test::ServerRun server(slot);
  const auto config = own_file(victim, "runtime.yaml", "external-controller: 127.0.0.1:0\n");
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t flooder = start_flood(attacker.uid(), server.socket(), ready[1], stop[0], stop[1]);
  ::close(ready[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  // The victim's own process: ten STARTs (each with its STOP) and fifty VERSION probes; the exit
  // code says how many failed, so none may.
  const auto began = std::chrono::steady_clock::now();
  const int failed = test::run_as_user(victim.uid(), [&] {
    const ServiceIpcClient client({server.socket()});
    int failures = 0;
    for (int i = 0; i < 10; ++i) {
      if (!client.send_start(config.string(), folder.core().string())) ++failures;
      if (!client.send_stop()) ++failures;
    }
    for (int i = 0; i < 50; ++i) {
      if (!client.query_version()) ++failures;
    }
    return failures;
  });
  // For the record beside the load average, not a bound.
  std::cerr << "victim's 10 START+STOP and 50 VERSION under the flood took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
  ::close(stop[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(flooder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace pelio::helper
