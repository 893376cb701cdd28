#pragma once
// Word from the operating system that the machine's network adapters or their addresses changed
// (rtnetlink on Linux, the IP helper's change notifications on Windows), so a watcher looks at the
// adapter list only after a change instead of listing it on a timer.

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace pelio::platform {

class NetworkChangeWatch {
 public:
  virtual ~NetworkChangeWatch() = default;  // stops: no call of `on_change` begins after it returns

  // Calls `on_change` after each change the system reports (an adapter added, removed, brought
  // up or down, an address added or removed; also when the system dropped reports it could not
  // queue, since a change may be among them), on a thread of the watch's own. The call must be
  // short and must not destroy the watch. The error is the system's description.
  static std::expected<std::unique_ptr<NetworkChangeWatch>, std::string> start(std::function<void()> on_change);
};

}  // namespace pelio::platform
