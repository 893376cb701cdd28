// pelio-test-relay LISTEN:TARGET...: for each pair, listens on 127.0.0.1:LISTEN and carries every
// connection to 127.0.0.1:TARGET and back. A test's "core" started by the core manager: it holds
// the listeners the client talks to (as a core does), while the answers come from the test's own
// servers. Runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Copies both ways until either side ends.
void carry(int a, int b) {
  pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(ends, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        done = true;
        break;
      }
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t put = ::send(ends[1 - i].fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (put <= 0) {
          done = true;
          break;
        }
        sent += put;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

void serve(int listener, int target) {
  for (;;) {
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted < 0) continue;
    const int onward = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(target);
    if (onward < 0 || ::connect(onward, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (onward >= 0) ::close(onward);
      ::close(accepted);
      continue;
    }
    std::thread(carry, accepted, onward).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::thread> servers;
  for (int i = 1; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto colon = pair.find(':');
    if (colon == std::string::npos) continue;  // the core's own arguments (-d, -f) mean nothing here
    const int listen_port = std::atoi(pair.substr(0, colon).c_str());
    const int target_port = std::atoi(pair.substr(colon + 1).c_str());
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = loopback(listen_port);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 128) != 0) {
      std::fprintf(stderr, "pelio-test-relay: cannot listen on 127.0.0.1:%d\n", listen_port);
      return 1;
    }
    servers.emplace_back(serve, listener, target_port);
  }
  std::printf("relaying\n");
  std::fflush(stdout);
  for (auto& server : servers) server.join();
  return 0;
}
