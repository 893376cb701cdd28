#include "system_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/mihomo/ports.h"
#include "core/manager.h"
#include "system/proxy_guard.h"
#include "system/system_proxy.h"
#include "utils/runtime.h"

namespace pelio::test {

void ManualLoopTimer::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  entries_.push_back({now_ + delay, next_order_++, std::move(callback)});
}

void ManualLoopTimer::advance(std::chrono::milliseconds by) {
  std::unique_lock lock(mutex_);
  const auto target = now_ + by;
  for (;;) {
    auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (due == entries_.end() || due->due > target) break;
    now_ = due->due;
    auto callback = std::move(due->callback);
    entries_.erase(due);
    lock.unlock();
    callback();
    ASSERT_TRUE(Runtime::instance().wait_idle(std::chrono::seconds(30)));
    lock.lock();
  }
  now_ = target;
}

std::chrono::milliseconds ManualLoopTimer::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::expected<std::vector<platform::NetworkAdapter>, std::string> ScriptedAdapters::adapters() {
  std::lock_guard lock(mutex_);
  return adapters_;
}

std::expected<platform::UnicastAddress, std::string> ScriptedAdapters::default_route_address() {
  std::lock_guard lock(mutex_);
  return route_;
}

void ScriptedAdapters::set(std::vector<platform::NetworkAdapter> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}

void ScriptedAdapters::fail(std::string error) {
  std::lock_guard lock(mutex_);
  adapters_ = std::unexpected(std::move(error));
}

void ScriptedAdapters::set_default_route(std::expected<platform::UnicastAddress, std::string> address) {
  std::lock_guard lock(mutex_);
  route_ = std::move(address);
}

platform::UnicastAddress ipv4(const std::string& text) {
  platform::UnicastAddress address;
  address.ipv4 = true;
  address.text = text;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1) throw std::invalid_argument(text);
  return address;
}

platform::UnicastAddress ipv6(const std::string& text) {
  platform::UnicastAddress address;
  address.ipv4 = false;
  address.text = text;
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1) throw std::invalid_argument(text);
  return address;
}

platform::NetworkAdapter adapter(std::string name, std::vector<platform::UnicastAddress> addresses) {
  return {std::move(name), std::move(addresses)};
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::uint16_t free_port() {
  auto port = find_available_port(closed_port(), {});
  if (!port) throw std::runtime_error("no free port");
  return *port;
}

CoreDoubleProcess start_core(const std::string& yaml, const std::optional<std::string>& script) {
  auto core = CoreDoubleProcess::start({PELIO_CORE_DOUBLE, yaml, script});
  if (!core) throw std::runtime_error(core.error());
  return std::move(*core);
}

std::vector<std::string> journal_requests(const CoreDoubleProcess& core) {
  std::vector<std::string> requests;
  for (const auto& line : core.journal_lines()) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.value("kind", "") == "request") {
      requests.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>());
    }
  }
  return requests;
}

void SystemTest::SetUp() {
  set_system_proxy_facility(proxy_);
  set_system_loop_timer(timer_);
  set_adapter_source(adapters_);
  use_no_core();
}

void SystemTest::TearDown() {
  stop_proxy_guard();
  ASSERT_TRUE(Runtime::instance().wait_idle(std::chrono::seconds(30)));
  set_system_proxy_facility(nullptr);
  set_system_loop_timer(nullptr);
  set_adapter_source(nullptr);
}

void SystemTest::use_core(CoreDoubleProcess& core) { core_manager().set_api(core.base_url(), std::nullopt); }

void SystemTest::use_no_core() {
  core_manager().set_api("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt);
}

}  // namespace pelio::test
