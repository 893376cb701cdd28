#pragma once
// The pairing server listens on every interface and the scan sweeps whole /24 networks, so their
// tests never run on this machine's own network: each one runs again as a child process inside a
// network namespace of its own (unshare -rn) whose only network is 10.77.0.0/24, with the
// machine's address 10.77.0.1 and no other host answering. Without such a namespace the test is
// skipped; it never falls back to the host's interfaces.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_socket.h"

namespace pelio::test {

inline constexpr const char* namespace_address = "10.77.0.1";

// In the outer test: runs the test `inner` (a "Suite.Name" filter) inside a fresh namespace and
// checks that it passed; skips when no namespace can be created.
void run_in_namespace(const std::string& inner);

// In the inner test: true inside the namespace the outer test made (the test then also checks
// that the machine's only address is the namespace's); false on the host, where the inner test
// skips.
bool inside_test_namespace();

// Another host on the namespace's network: a network namespace of its own holding `address`
// (10.77.0.2 to 10.77.0.254), linked to the test's namespace by a veth pair, so the pairing server
// sees its connections come from that address as from a device on the LAN. Only inside the test's
// namespace (it changes that namespace's links and routes).
class LanPeer {
 public:
  static std::expected<LanPeer, std::string> create(const std::string& address);
  // A host holding all of `addresses` (the first one its own, the others beside it on the same
  // link), as a neighbour with many addresses looks to the server.
  static std::expected<LanPeer, std::string> create(const std::vector<std::string>& addresses);
  // A host on a network of its own (10.78.0.0/24, a guest network or the inside of a home router)
  // whose one link goes to `router`'s namespace, where `router_address` sits: it reaches that
  // address and nothing of the test's network, as the router does not route between the two.
  static std::expected<LanPeer, std::string> behind(const LanPeer& router, const std::string& address,
                                                    const std::string& router_address);
  LanPeer(LanPeer&& other) noexcept;
  LanPeer& operator=(LanPeer&&) = delete;
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;
  ~LanPeer();

  const std::string& address() const { return address_; }
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Runs `work` on a thread inside the peer's namespace and waits for it; sockets it opens stay
  // in that namespace after it returns.
  void run(const std::function<void()>& work) const;
  // A shell command run inside the peer's namespace (e.g. curl): its standard output.
  std::string shell(const std::string& command) const;

 private:
  LanPeer(std::vector<std::string> addresses, std::string link, int ns_fd)
      : address_(addresses.front()), addresses_(std::move(addresses)), link_(std::move(link)), ns_fd_(ns_fd) {}
  std::string address_;
  std::vector<std::string> addresses_;
  std::string link_;  // the veth end in the test's namespace; empty for a host behind a router
  int ns_fd_ = -1;
};

// A port forward as a home router, a VM's network or a guest network makes one: it takes
// connections at `address`:`port` inside `host`'s namespace and passes each on, from the host's
// own address on the test's network, to `to_address`:`to_port`, copying the bytes both ways. So
// neither end sees the addresses and ports the other sees: the TV is dialled at another address
// and port than it listens on, and the phone reaches it from the host's address. `host` must
// outlive the forward.
class PortForward {
 public:
  static std::expected<std::unique_ptr<PortForward>, std::string> start(const LanPeer& host, const std::string& address,
                                                                        std::uint16_t port, std::string to_address,
                                                                        std::uint16_t to_port);
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;
  ~PortForward();

  // Connections passed on to the far end so far.
  std::size_t passed() const;

 private:
  PortForward(std::string to_address, std::uint16_t to_port) : to_address_(std::move(to_address)), to_port_(to_port) {}
  void accept_loop();
  void pass_on(platform::TcpConnection accepted);

  std::string to_address_;
  std::uint16_t to_port_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::size_t passed_ = 0;
  std::vector<std::shared_ptr<platform::TcpConnection>> open_;
  std::vector<std::thread> copying_;
};

}  // namespace pelio::test

// Declares an outer test that runs NamespaceSuite.name inside a namespace, and the inner test.
#define PAIRING_NAMESPACE_TEST(name)                                                   \
  TEST(PairingInNamespace, name) { ::pelio::test::run_in_namespace("PairingNamespace." #name); } \
  TEST(PairingNamespace, name)
