#pragma once
// The mixed HTTP/SOCKS5 port: HTTP CONNECT, absolute-form HTTP requests and SOCKS5 CONNECT
// (IPv4, IPv6 and domain addresses, names resolved here). Traffic is forwarded directly,
// and only to loopback destinations; any other destination is refused and journaled.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

namespace pelio::core_double {

class CoreState;
class ConnectionTable;
class Journal;

class MixedInbound {
 public:
  MixedInbound(CoreState& state, ConnectionTable& table, Journal& journal)
      : state_(state), table_(table), journal_(journal) {}
  ~MixedInbound();
  MixedInbound(const MixedInbound&) = delete;
  MixedInbound& operator=(const MixedInbound&) = delete;

  // Listens on 127.0.0.1:`port` in place of the current port; 0 stops listening.
  // Gives the bound port.
  std::expected<std::uint16_t, std::string> listen(std::uint16_t port);
  std::uint16_t port() const;
  void stop();

 private:
  void accept_loop(int listen_fd, std::uint16_t port);
  void serve(int client_fd, std::uint16_t inbound_port);

  CoreState& state_;
  ConnectionTable& table_;
  Journal& journal_;
  mutable std::mutex mutex_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
};

}  // namespace pelio::core_double
