#pragma once
// The pairing server listens on every interface and the scan sweeps whole /24 networks, so their
// tests never run on this machine's own network: each one runs again as a child process inside a
// network namespace of its own (unshare -rn) whose only network is 10.77.0.0/24, with the
// machine's address 10.77.0.1 and no other host answering. Without such a namespace the test is
// skipped; it never falls back to the host's interfaces.

#include <expected>
#include <functional>
#include <string>
#include <vector>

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
  std::string link_;  // the veth end in the test's namespace
  int ns_fd_ = -1;
};

}  // namespace pelio::test

// Declares an outer test that runs NamespaceSuite.name inside a namespace, and the inner test.
#define PAIRING_NAMESPACE_TEST(name)                                                   \
  TEST(PairingInNamespace, name) { ::pelio::test::run_in_namespace("PairingNamespace." #name); } \
  TEST(PairingNamespace, name)
