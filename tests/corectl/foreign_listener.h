#pragma once
// Listeners of another local account on ports of 127.0.0.1 that answer like a core's controller
// ({"version": ...} to every request), in a child process of their own that runs as that account.
// Every byte they are sent is kept, so a test can tell that nothing (no secret, no change, no
// readiness question) reached them.
//
// The other account is the system's "nobody" when the tests run as root, which can become it;
// otherwise a second process of the test's own account stands in (the client's check names the
// process that holds the listener, so that one is refused just the same; the account is what
// rules out a listener that changed hands between the check and the connection).

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/loopback_listener.h"

namespace pelio::test {

class ForeignListener {
 public:
  // The account the listeners run as: nobody's when this process may become it, else none (the
  // test's own account).
  static std::optional<uid_t> other_account() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    return nobody->pw_uid;
  }

  // Listens on each of `ports`; false when one could not be taken.
  bool start(const std::vector<std::uint16_t>& ports) {
    int ready[2];
    int data[2];
    if (::pipe(ready) != 0 || ::pipe(data) != 0) return false;
    const auto account = other_account();
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(data[0]);
      serve(ports, account, ready[1], data[1]);
    }
    ::close(ready[1]);
    ::close(data[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1 && byte == 'r';
    ::close(ready[0]);
    data_ = data[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(data_, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(got));
      }
    });
    return listening;
  }

  // Ends the listeners; everything they were sent.
  std::string finish() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (data_ >= 0) ::close(data_);
    data_ = -1;
    std::lock_guard lock(mutex_);
    return received_;
  }

  ~ForeignListener() { finish(); }

 private:
  [[noreturn]] static void serve(const std::vector<std::uint16_t>& ports, std::optional<uid_t> account, int ready,
                                 int data) {
    // The account is left first: a socket is the account's that made it.
    if (account && (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0)) {
      (void)::write(ready, "x", 1);
      ::_exit(1);
    }
    std::vector<pollfd> watched;
    for (const std::uint16_t port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        (void)::write(ready, "x", 1);
        ::_exit(1);
      }
      watched.push_back({fd, POLLIN, 0});
    }
    const std::size_t listeners = watched.size();
    (void)::write(ready, "r", 1);
    const std::string body = R"({"meta":true,"version":"v9.9.9-another-accounts-core"})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::string> pending(watched.size());
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        if (i < listeners) {
          const int accepted = ::accept(watched[i].fd, nullptr, nullptr);
          if (accepted >= 0) {
            watched.push_back({accepted, POLLIN, 0});
            pending.emplace_back();
          }
          continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          ::close(watched[i].fd);
          watched[i].fd = -1;  // poll skips it from now on
          continue;
        }
        (void)::write(data, buffer, static_cast<std::size_t>(got));
        pending[i].append(buffer, static_cast<std::size_t>(got));
        // One answer for each request head that came in.
        for (std::size_t end; (end = pending[i].find("\r\n\r\n")) != std::string::npos;) {
          pending[i].erase(0, end + 4);
          (void)send_all(watched[i].fd, answer);
        }
      }
    }
  }

  pid_t child_ = -1;
  int data_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace pelio::test
