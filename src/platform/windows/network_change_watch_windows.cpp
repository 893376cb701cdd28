// Network changes on Windows: the IP helper calls back on a thread of the system's pool when an
// interface changes (added, removed, its state) and when a unicast address is added, removed or
// changed; nothing runs while nothing changes.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/network_change_watch.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

class WindowsNetworkChangeWatch final : public NetworkChangeWatch {
 public:
  explicit WindowsNetworkChangeWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

  ~WindowsNetworkChangeWatch() override {
    // Cancelling waits for a callback under way to return.
    if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
    if (addresses_ != nullptr) CancelMibChangeNotify2(addresses_);
  }

  std::expected<void, std::string> subscribe() {
    DWORD status = NotifyIpInterfaceChange(AF_UNSPEC, &WindowsNetworkChangeWatch::interface_changed, this, FALSE,
                                           &interfaces_);
    if (status != NO_ERROR) {
      interfaces_ = nullptr;
      return std::unexpected("NotifyIpInterfaceChange: " + win::system_error_text(status));
    }
    status = NotifyUnicastIpAddressChange(AF_UNSPEC, &WindowsNetworkChangeWatch::address_changed, this, FALSE,
                                          &addresses_);
    if (status != NO_ERROR) {
      addresses_ = nullptr;
      return std::unexpected("NotifyUnicastIpAddressChange: " + win::system_error_text(status));
    }
    return {};
  }

 private:
  static VOID WINAPI interface_changed(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
    static_cast<WindowsNetworkChangeWatch*>(context)->changed(type);
  }
  static VOID WINAPI address_changed(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE type) {
    static_cast<WindowsNetworkChangeWatch*>(context)->changed(type);
  }
  void changed(MIB_NOTIFICATION_TYPE type) {
    if (type != MibInitialNotification) on_change_();
  }

  std::function<void()> on_change_;
  HANDLE interfaces_ = nullptr;
  HANDLE addresses_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<NetworkChangeWatch>, std::string> NetworkChangeWatch::start(
    std::function<void()> on_change) {
  auto watch = std::make_unique<WindowsNetworkChangeWatch>(std::move(on_change));
  if (auto subscribed = watch->subscribe(); !subscribed) return std::unexpected(std::move(subscribed.error()));
  return watch;
}

}  // namespace pelio::platform
