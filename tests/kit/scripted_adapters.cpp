/*
 * Serves an adapter list and a default route that the test sets, with one mutex guarding all of
 * the object's state. Watchers are kept as weak pointers, and the handle that watch_changes
 * returns is what keeps a callback registered. Changing the list or the route notifies nobody; the
 * test calls report_change for that.
 */
#include "kit/scripted_adapters.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace pelio::test {

std::expected<std::vector<platform::NetworkAdapter>, std::string> ScriptedAdapters::adapters() {
  std::lock_guard lock(mutex_);
  // Requests answered with an error count too.
  ++lists_;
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
  // The error replaces the list and is returned on each request until set() stores a new list.
  adapters_ = std::unexpected(std::move(error));
}

std::shared_ptr<void> ScriptedAdapters::watch_changes(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  // The flag is read only here, at registration: a caller turned away with nullptr has to call
  // again once reporting is on.
  if (!reporting_) return nullptr;
  auto watcher = std::make_shared<std::function<void()>>(std::move(on_change));
  watchers_.push_back(watcher);
  return watcher;
}

void ScriptedAdapters::report_changes(bool on) {
  std::lock_guard lock(mutex_);
  reporting_ = on;
}

void ScriptedAdapters::report_change() {
  // Strong references are gathered under the lock and called after it is released, so a callback
  // may call adapters() or watch_changes() without deadlock. They also keep each callback alive
  // until this report is done.
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : watchers_) {
      if (auto watcher = weak.lock()) live.push_back(std::move(watcher));
    }
  }
  for (const auto& watcher : live) (*watcher)();
}

std::size_t ScriptedAdapters::lists() {
  std::lock_guard lock(mutex_);
  return lists_;
}

void ScriptedAdapters::set_default_route(std::expected<platform::UnicastAddress, std::string> address) {
  std::lock_guard lock(mutex_);
  route_ = std::move(address);
}

namespace {

platform::UnicastAddress address(bool v4, const std::string& text) {
  platform::UnicastAddress address;
  address.ipv4 = v4;
  address.text = text;
  // inet_pton returns 1 only for a valid address of the requested family, so ipv4("::1") throws.
  if (::inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), address.bytes.data()) != 1) throw std::invalid_argument(text);
  return address;
}

}  // namespace

platform::UnicastAddress ipv4(const std::string& text) { return address(true, text); }
platform::UnicastAddress ipv6(const std::string& text) { return address(false, text); }

platform::NetworkAdapter adapter(std::string name, std::vector<platform::UnicastAddress> addresses) {
  return {std::move(name), std::move(addresses)};
}

}  // namespace pelio::test
