// Network changes on Linux: a route netlink socket joined to the link and address groups. The
// kernel sends a message for each adapter or address change; a thread blocks on the socket (and
// on an event descriptor that ends it) and costs nothing while nothing changes.

#include "platform/network_change_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/linux/fd.h"

namespace pelio::platform {
namespace {

std::string system_text(const char* what) { return std::string(what) + ": " + std::generic_category().message(errno); }

class LinuxNetworkChangeWatch final : public NetworkChangeWatch {
 public:
  LinuxNetworkChangeWatch(UniqueFd socket, UniqueFd stop, std::function<void()> on_change)
      : socket_(std::move(socket)), stop_(std::move(stop)), on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { run(); });
  }

  ~LinuxNetworkChangeWatch() override {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void run() {
    // Large enough for the messages of a whole burst (an adapter coming up with its addresses).
    alignas(nlmsghdr) char buffer[16 * 1024];
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      bool changed = false;
      // Everything queued is read before the one call, so a burst is reported once.
      for (;;) {
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
          if (errno == EINTR) continue;
          // The kernel dropped messages it could not queue: one of them may have been a change.
          if (errno == ENOBUFS) changed = true;
          break;
        }
        if (got == 0) break;
        auto length = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
          switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR: changed = true; break;
            default: break;
          }
        }
      }
      if (changed) on_change_();
    }
  }

  UniqueFd socket_;
  UniqueFd stop_;
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<NetworkChangeWatch>, std::string> NetworkChangeWatch::start(
    std::function<void()> on_change) {
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return std::unexpected(system_text("netlink socket"));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text("netlink bind"));
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return std::unexpected(system_text("eventfd"));
  return std::make_unique<LinuxNetworkChangeWatch>(std::move(socket), std::move(stop), std::move(on_change));
}

}  // namespace pelio::platform
