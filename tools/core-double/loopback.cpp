/*
 * Decides whether a host means this machine and opens TCP connections with a time limit.
 * loopback_destination turns a name or literal into a ready socket address without any lookup, and
 * connect_with_timeout takes that address and runs a non-blocking connect under one deadline.
 * host_port only formats text.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace pelio::core_double {
namespace {

// Ignores case and one trailing dot, so "LOCALHOST." and "a.localhost" match. "notlocalhost" does
// not, since the suffix has to start at a dot.
bool ends_with_localhost(const std::string& host) {
  std::string lower;
  for (const char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.ends_with(".")) lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

std::optional<LoopbackAddress> loopback_destination(const std::string& host, std::uint16_t port) {
  std::string name = host;
  // inet_pton takes no brackets, so "[::1]" becomes "::1" first.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (ends_with_localhost(name)) name = "127.0.0.1";
  LoopbackAddress out;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.address);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    out.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    const bool is_loopback = IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) != 0 && v6.s6_addr[12] == 127;
    if (!is_loopback && !mapped_loopback) return std::nullopt;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    out.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (out.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&out.address)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&out.address)->sin6_addr, text, sizeof text);
  }
  out.ip = text;
  return out;
}

ConnectResult connect_with_timeout(const LoopbackAddress& destination, std::chrono::milliseconds timeout) {
  ConnectResult result;
  const auto started = std::chrono::steady_clock::now();
  const int fd = ::socket(destination.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  // Every path after the socket exists ends here: the descriptor is either handed to the caller in
  // blocking mode or closed, so none leaks.
  auto finish = [&](ConnectOutcome outcome, int error) {
    result.elapsed = std::chrono::steady_clock::now() - started;
    // A connect that completed only after the time-out counts as timed out.
    if (outcome == ConnectOutcome::Connected && result.elapsed > timeout) outcome = ConnectOutcome::TimedOut;
    result.outcome = outcome;
    if (outcome == ConnectOutcome::Connected) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      result.fd = fd;
    } else {
      result.error = outcome == ConnectOutcome::TimedOut ? "i/o timeout" : std::strerror(error);
      ::close(fd);
    }
    return result;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination.address), destination.length) == 0) {
    return finish(ConnectOutcome::Connected, 0);
  }
  if (errno != EINPROGRESS) return finish(errno == ECONNREFUSED ? ConnectOutcome::Refused : ConnectOutcome::Failed, errno);
  pollfd pfd{fd, POLLOUT, 0};
  int ready = 0;
  do {
    // The wait is worked out again on each turn, so a poll interrupted by a signal does not start
    // the full time-out afresh.
    const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) return finish(ConnectOutcome::TimedOut, ETIMEDOUT);
    ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return finish(ConnectOutcome::TimedOut, ETIMEDOUT);
  // poll also wakes when the connect failed; SO_ERROR tells success (0) from the failure's code.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error == 0) return finish(ConnectOutcome::Connected, 0);
  return finish(error == ECONNREFUSED ? ConnectOutcome::Refused : ConnectOutcome::Failed, error);
}

std::string host_port(const std::string& host, std::uint16_t port) {
  // Only an IPv6 literal is expected to hold a colon: "::1" with 80 gives "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace pelio::core_double
