#pragma once
// The world of a core-configuration test: the settings test's data folder, a liveness answer for
// the core, and listeners that keep local ports busy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/mihomo/core_liveness.h"
#include "config/mihomo/ports.h"
#include "config/settings/settings_manager.h"
#include "kit/child_process.h"
#include "settings_fixture.h"

namespace pelio::test {

// A TCP listener on 127.0.0.1 for the holder's life.
class PortHolder {
 public:
  // Port 0: any free port the system picks.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago, with the few ports above it free as well (so "the next free
// port" is predictable). Picked as the kit picks every test port, below the system's source ports:
// there, connections elsewhere on the machine never take it, and a machine whose source ports are
// all in use (thousands of connections closed a moment ago) still has free ones.
// Two asks in one test never get overlapping runs.
inline std::uint16_t free_port_with_room(unsigned room = 3) {
  static std::set<int> handed_out;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = free_loopback_port();
    if (port == 0 || port > 65535 - static_cast<int>(room)) continue;
    bool all_free = true;
    for (unsigned i = 0; i <= room && all_free; ++i) {
      all_free = !handed_out.contains(port + static_cast<int>(i)) && is_port_available(static_cast<std::uint16_t>(port + i));
    }
    if (!all_free) continue;
    for (unsigned i = 0; i <= room; ++i) handed_out.insert(port + static_cast<int>(i));
    return static_cast<std::uint16_t>(port);
  }
  ADD_FAILURE() << "no free port found";
  return 0;
}

class FakeLiveness final : public CoreLiveness {
 public:
  explicit FakeLiveness(bool alive) : alive_(alive) {}
  bool is_alive() override {
    ++questions;
    return alive_;
  }
  int questions = 0;

 private:
  bool alive_;
};

class MihomoTest : public SettingsTest {
 protected:
  MihomoTest() { previous_ = set_core_liveness(liveness_); }
  ~MihomoTest() override { set_core_liveness(previous_); }

  void set_core_alive(bool alive) {
    liveness_ = std::make_shared<FakeLiveness>(alive);
    set_core_liveness(liveness_);
  }
  FakeLiveness& liveness() { return *liveness_; }

  void save_settings(const UserSettings& settings) {
    const auto saved = SettingsManager(data_dir()).save_settings_to_disk(settings);
    ASSERT_TRUE(saved.has_value()) << saved.error().message_text();
  }

  std::filesystem::path sub_file() const { return data_dir() / "sub.yaml"; }
  std::filesystem::path runtime_file() const { return data_dir() / "runtime.yaml"; }
  std::filesystem::path dns_file() const { return data_dir() / "dns_config.yaml"; }
  std::filesystem::path rules_file() const { return data_dir() / "custom_rules.json"; }

 private:
  std::shared_ptr<FakeLiveness> liveness_ = std::make_shared<FakeLiveness>(false);
  std::shared_ptr<CoreLiveness> previous_;
};

}  // namespace pelio::test
