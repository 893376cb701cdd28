#pragma once
// The client's own record of TUN mode: switched on and off by the direct TUN commands, read by
// the proxy status report.

#include <shared_mutex>

namespace pelio {

class TunManager {
 public:
  // The process-wide record, created on first use (off).
  static TunManager& instance();

  bool enabled() const;
  void set_enabled(bool enabled);

 private:
  TunManager() = default;
  mutable std::shared_mutex lock_;
  bool enabled_ = false;
};

}  // namespace pelio
