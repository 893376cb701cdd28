#include "system/proxy_guard.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "system/loop_timer.h"
#include "system/stop_channel.h"
#include "system/system_proxy.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::system::proxy_guard";

struct TargetSlot {
  std::shared_mutex lock;
  std::optional<GuardTarget> target;
};

struct GuardRecord {
  std::shared_mutex sender_lock;
  std::optional<LoopStopSender> stop_sender;
  std::shared_ptr<TargetSlot> target = std::make_shared<TargetSlot>();
  // Held for the whole of one check, so a stop can wait for a check that is under way: without
  // it a check that began before a stop could restore the proxy after the caller cleared it.
  std::mutex check_lock;
};

// Never freed: a loop may still be finishing while static objects are destroyed.
GuardRecord& record() {
  static GuardRecord* guard = new GuardRecord;
  return *guard;
}

std::string address_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

class GuardLoop : public std::enable_shared_from_this<GuardLoop> {
 public:
  GuardLoop(std::shared_ptr<TargetSlot> target, std::string host, std::uint16_t port, std::chrono::seconds period,
            LoopStopReceiver stop, std::shared_ptr<LoopTimer> timer)
      : target_(std::move(target)),
        host_(std::move(host)),
        port_(port),
        period_(period),
        stop_(std::move(stop)),
        timer_(std::move(timer)) {}

  // Each wait starts after the previous check ended, so checks are a period plus the check apart.
  void wait() {
    wait_or_stop(*timer_, period_, stop_, [self = shared_from_this()](bool stopped) {
      if (stopped) {
        self->stopped();
      } else if (self->check()) {
        self->wait();
      }
    });
  }

 private:
  void stopped() {
    log_debug(log_target, "[ProxyGuard] Received stop signal");
    exited();
  }

  void exited() {
    stop_.on_ready(nullptr);  // the channel's callback holds this loop
    log_debug(log_target, "[ProxyGuard] Guard loop exited");
  }

  // One check; false when the loop ends.
  bool check() {
    std::lock_guard busy(record().check_lock);
    // A stop that arrived while the period ran out ends the loop before it can restore anything.
    if (stop_.ready()) {
      stopped();
      return false;
    }
    bool wanted = false;
    {
      std::shared_lock lock(target_->lock);
      wanted = target_->target.has_value();
    }
    if (!wanted) {
      exited();
      return false;
    }
    auto state = read_system_proxy();
    if (!state) {
      log_warn(log_target, "[ProxyGuard] Failed to read system proxy: " + state.error().message_text());
      return true;
    }
    const std::string expected = address_text(host_, port_);
    if (!state->enabled) {
      log_warn(log_target, "[ProxyGuard] System proxy was disabled externally");
    } else if (!state->http_proxy) {
      log_warn(log_target, "[ProxyGuard] System proxy has no address");
    } else if (*state->http_proxy == expected) {
      return true;
    } else {
      log_warn(log_target, "[ProxyGuard] System proxy changed: " + expected + " -> " + *state->http_proxy);
    }
    restore(expected);
    return true;
  }

  void restore(const std::string& expected) {
    log_info(log_target, "[ProxyGuard] Restoring system proxy to " + expected);
    SystemProxyState state{true, expected, expected, os_proxy::default_bypass_list()};
    if (auto restored = set_system_proxy(state); !restored) {
      log_error(log_target, "[ProxyGuard] Failed to restore proxy: " + restored.error().message_text());
    }
  }

  std::shared_ptr<TargetSlot> target_;
  std::string host_;
  std::uint16_t port_;
  std::chrono::seconds period_;
  LoopStopReceiver stop_;
  std::shared_ptr<LoopTimer> timer_;
};

}  // namespace

void start_proxy_guard(const std::string& host, std::uint16_t port, std::chrono::seconds period) {
  stop_proxy_guard();
  GuardRecord& guard = record();
  auto [sender, receiver] = make_stop_channel();
  {
    std::unique_lock lock(guard.sender_lock);
    guard.stop_sender = std::move(sender);  // a sender still there is dropped, which stops its loop
  }
  {
    std::unique_lock lock(guard.target->lock);
    guard.target->target = GuardTarget{host, port};
  }
  auto loop = std::make_shared<GuardLoop>(guard.target, host, port, period, std::move(receiver), system_loop_timer());
  loop->wait();
  log_info(log_target, "[ProxyGuard] Started: " + address_text(host, port) + ", interval=" +
                           std::to_string(period.count()) + "s");
}

void stop_proxy_guard() {
  GuardRecord& guard = record();
  {
    std::unique_lock lock(guard.sender_lock);
    if (guard.stop_sender) {
      guard.stop_sender->send();
      guard.stop_sender.reset();
    }
  }
  {
    std::unique_lock lock(guard.target->lock);
    guard.target->target.reset();
  }
  // Wait for a check that is under way; every later check sees the stop and restores nothing.
  { std::lock_guard settle(guard.check_lock); }
  log_info(log_target, "[ProxyGuard] Stopped");
}

std::optional<GuardTarget> proxy_guard_target() {
  GuardRecord& guard = record();
  std::shared_lock lock(guard.target->lock);
  return guard.target->target;
}

}  // namespace pelio
