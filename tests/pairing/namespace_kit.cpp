#include "pairing/namespace_kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "kit/child_process.h"
#include "kit/temp_data_home.h"
#include "platform/network_adapters.h"

namespace pelio::test {
namespace {

constexpr const char* inner_marker = "PELIO_PAIRING_NAMESPACE";
constexpr const char* unshare_program = "/usr/bin/unshare";
constexpr int setup_failed = 77;

}  // namespace

void run_in_namespace(const std::string& inner) {
  if (std::getenv(inner_marker) != nullptr) GTEST_SKIP() << "already inside the namespace";
  if (!std::filesystem::exists(unshare_program)) GTEST_SKIP() << "no " << unshare_program << " to make a network namespace";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  TempDir dir;
  // lo for 127.0.0.1; a veth pair whose far end has no address, so every other host of
  // 10.77.0.0/24 stays silent as an absent one does.
  const std::string script =
      "ip link set lo up && ip link add pv0 type veth peer name pv1 && ip addr add 10.77.0.1/24 dev pv0 && "
      "ip link set pv0 up && ip link set pv1 up || exit " +
      std::to_string(setup_failed) + "\n" + std::string(inner_marker) + "=1 exec \"$0\" --gtest_filter=\"$1\"";
  auto child = ChildProcess::spawn({unshare_program,
                                    {"-rn", "sh", "-c", script, self.string(), inner},
                                    dir.path() / "out.txt",
                                    dir.path() / "err.txt"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto code = child->wait_exit(std::chrono::seconds(120));
  const std::string out = read_text_file(dir.path() / "out.txt");
  const std::string err = read_text_file(dir.path() / "err.txt");
  ASSERT_TRUE(code.has_value()) << "the namespace test did not end\n" << out << err;
  // unshare itself fails with 1 before the script runs when namespaces are not allowed here.
  if (*code == setup_failed || (*code == 1 && out.empty())) {
    GTEST_SKIP() << "cannot create a network namespace here: " << err;
  }
  EXPECT_EQ(*code, 0) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out << err;
}

bool inside_test_namespace() {
  if (std::getenv(inner_marker) == nullptr) return false;
  auto adapters = platform::list_network_adapters();
  EXPECT_TRUE(adapters.has_value());
  std::vector<std::string> addresses;
  if (adapters) {
    for (const auto& adapter : *adapters) {
      for (const auto& address : adapter.addresses) {
        if (address.ipv4) addresses.push_back(address.text);
      }
    }
  }
  const std::vector<std::string> expected = {"127.0.0.1", namespace_address};
  if (addresses != expected) {
    ADD_FAILURE() << "not inside the test's namespace; refusing to touch this network";
    std::_Exit(3);
  }
  return true;
}

namespace {

// Runs a shell command from the calling thread (so in that thread's network namespace); its
// standard output and whether it ended with 0.
std::pair<bool, std::string> run_shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {false, {}};
  std::string out;
  char buffer[4096];
  while (!std::feof(pipe.get())) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get());
    if (got == 0) break;
    out.append(buffer, got);
  }
  const int status = ::pclose(pipe.release());
  return {status == 0, out};
}

// Each "dev " of `commands` followed by `device`.
std::string with_device(const std::string& commands, const std::string& device) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t next; (next = commands.find("dev ", at)) != std::string::npos; at = next + 4) {
    out += commands.substr(at, next + 4 - at) + device;
  }
  return out + commands.substr(at);
}

// A network namespace of its own: a thread leaves for it and runs `setup` (a shell command that
// makes its veth pair and hands one end out) there; a descriptor of the namespace keeps it after
// the thread ends.
std::expected<int, std::string> new_namespace(const std::string& setup) {
  int ns_fd = -1;
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    ns_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const auto [ok, out] = run_shell(setup + " 2>&1");
    if (!ok) failure = "cannot link the new namespace: " + out;
  }).join();
  if (ns_fd < 0 && failure.empty()) failure = "cannot open the new namespace";
  if (!failure.empty()) {
    if (ns_fd >= 0) ::close(ns_fd);
    return std::unexpected(failure);
  }
  return ns_fd;
}

}  // namespace

std::expected<LanPeer, std::string> LanPeer::create(const std::string& address) {
  return create(std::vector<std::string>{address});
}

std::expected<LanPeer, std::string> LanPeer::create(const std::vector<std::string>& addresses) {
  if (std::getenv(inner_marker) == nullptr) return std::unexpected("only inside the test's namespace");
  if (addresses.empty()) return std::unexpected("a peer needs an address");
  const std::string& address = addresses.front();
  std::string add_addresses;
  std::string add_routes;
  for (const auto& each : addresses) {
    if (!each.starts_with("10.77.0.")) return std::unexpected("peer addresses stay in 10.77.0.0/24");
    add_addresses += " && ip addr add " + each + "/24 dev ";
    add_routes += " && ip route add " + each + "/32 dev ";
  }
  const std::string host = address.substr(address.rfind('.') + 1);
  const std::string link = "lp" + host;
  const std::string own_end = "lq" + host;
  const std::string test_namespace_pid = std::to_string(::getpid());
  // One end of the pair goes back to the test's namespace.
  const auto made = new_namespace("ip link set lo up && ip link add " + own_end + " type veth peer name " + link +
                                  " netns " + test_namespace_pid + with_device(add_addresses, own_end) + " && ip link set " +
                                  own_end + " up");
  if (!made) return std::unexpected(made.error());
  const int ns_fd = *made;
  // The test's namespace reaches the peer through its end of the pair (that end has no address, so
  // the machine's own addresses stay as they were).
  const auto [ok, out] = run_shell("ip link set " + link + " up" + with_device(add_routes, link) + " 2>&1");
  if (!ok) {
    ::close(ns_fd);
    return std::unexpected("cannot route to the peer: " + out);
  }
  return LanPeer(addresses, link, ns_fd);
}

std::expected<LanPeer, std::string> LanPeer::behind(const LanPeer& router, const std::string& address,
                                                    const std::string& router_address) {
  if (std::getenv(inner_marker) == nullptr) return std::unexpected("only inside the test's namespace");
  for (const auto& each : {address, router_address}) {
    if (!each.starts_with("10.78.0.")) return std::unexpected("addresses behind a router stay in 10.78.0.0/24");
  }
  const std::string host = address.substr(address.rfind('.') + 1);
  const std::string own_end = "gq" + host;
  const std::string router_end = "gp" + host;
  // The router's end goes straight into its namespace, named by the descriptor this process holds.
  const std::string router_namespace = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(router.ns_fd_);
  const auto made = new_namespace("ip link set lo up && ip link add " + own_end + " type veth peer name " + router_end +
                                  " netns " + router_namespace + " && ip addr add " + address + "/24 dev " + own_end +
                                  " && ip link set " + own_end + " up");
  if (!made) return std::unexpected(made.error());
  // The pair goes with the host's namespace, which goes with its descriptor.
  LanPeer guest({address}, "", *made);
  std::string out;
  router.run([&] {
    const auto [ok, said] = run_shell("ip addr add " + router_address + "/24 dev " + router_end + " && ip link set " + router_end + " up 2>&1");
    if (!ok) out = "cannot give the router its address: " + said;
  });
  if (!out.empty()) return std::unexpected(out);
  return guest;
}

LanPeer::LanPeer(LanPeer&& other) noexcept
    : address_(std::move(other.address_)),
      addresses_(std::move(other.addresses_)),
      link_(std::move(other.link_)),
      ns_fd_(std::exchange(other.ns_fd_, -1)) {}

LanPeer::~LanPeer() {
  if (ns_fd_ < 0) return;
  // Removing one end removes the pair and the route; the namespace goes with its last reference.
  if (!link_.empty()) run_shell("ip link del " + link_ + " 2>&1");
  ::close(ns_fd_);
}

void LanPeer::run(const std::function<void()>& work) const {
  std::thread([&] {
    if (::setns(ns_fd_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the namespace of peer " << address_;
      return;
    }
    work();
  }).join();
}

std::string LanPeer::shell(const std::string& command) const {
  std::string out;
  run([&] { out = run_shell(command).second; });
  return out;
}

}  // namespace pelio::test

namespace pelio::test {

std::expected<std::unique_ptr<PortForward>, std::string> PortForward::start(const LanPeer& host, const std::string& address,
                                                                            std::uint16_t port, std::string to_address,
                                                                            std::uint16_t to_port) {
  std::unique_ptr<PortForward> forward(new PortForward(std::move(to_address), to_port));
  std::string failure;
  host.run([&] {
    auto listener = platform::TcpListener::listen(address, port);
    if (listener) {
      forward->listener_.emplace(std::move(*listener));
    } else {
      failure = "cannot listen at " + address + ":" + std::to_string(port) + ": " + listener.error().message();
    }
  });
  if (!failure.empty()) return std::unexpected(failure);
  // Onward connections are made from the host's namespace, so they leave from its address.
  forward->accepting_ = std::thread([raw = forward.get(), &host] { host.run([raw] { raw->accept_loop(); }); });
  return forward;
}

void PortForward::accept_loop() {
  while (!stop_) {
    auto accepted = listener_->accept(std::chrono::milliseconds(50));
    if (!accepted) return;
    if (*accepted) pass_on(std::move(**accepted));
  }
}

void PortForward::pass_on(platform::TcpConnection accepted) {
  auto near = std::make_shared<platform::TcpConnection>(std::move(accepted));
  auto far_end = platform::TcpConnection::connect(to_address_, to_port_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!far_end) return;  // the near end closes: as a forward whose far end is down
  auto far = std::make_shared<platform::TcpConnection>(std::move(*far_end));
  // Bytes one way until that side ends its stream, which is then passed on as the end of this one.
  const auto copy = [](std::shared_ptr<platform::TcpConnection> from, std::shared_ptr<platform::TcpConnection> to) {
    char buffer[4096];
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto got = from->read_some(buffer, sizeof buffer, deadline);
      if (!got || *got == 0 || !to->write_all(std::string_view(buffer, *got), deadline)) break;
    }
    to->shutdown_send();
  };
  std::lock_guard lock(mutex_);
  ++passed_;
  open_.push_back(near);
  open_.push_back(far);
  copying_.emplace_back(copy, near, far);
  copying_.emplace_back(copy, far, near);
}

std::size_t PortForward::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

PortForward::~PortForward() {
  stop_ = true;
  if (listener_) listener_->shutdown();
  if (accepting_.joinable()) accepting_.join();
  std::vector<std::thread> copying;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : open_) connection->shutdown_both();
    copying = std::move(copying_);
  }
  for (auto& thread : copying) thread.join();
}

}  // namespace pelio::test
