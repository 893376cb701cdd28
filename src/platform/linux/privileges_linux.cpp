/*
 * Tells whether the process may administer the network: an effective user id of 0 is enough,
 * otherwise the effective capability mask decides.
 */
#include "platform/privileges.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace pelio::platform {
namespace {

constexpr unsigned cap_net_admin_bit = 12;

// The effective capability set from /proc/self/status ("CapEff:\t<hex>").
bool has_effective_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    try {
      // stoull skips the tab before the digits; a mask of hex 1000 has bit 12 set and gives true.
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return ((caps >> cap_net_admin_bit) & 1ULL) != 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool can_administer_network() { return ::geteuid() == 0 || has_effective_net_admin(); }

}  // namespace pelio::platform
