#pragma once
// The one question the configuration code asks of the core's owner: is the core running and
// answering? The core manager installs itself here; until it does, the core counts as not
// running. Kept as a small interface so the configuration does not depend on the core's code.

#include <memory>

namespace pelio {

class CoreLiveness {
 public:
  virtual ~CoreLiveness() = default;
  // True when the core runs and its controller answers a health check. Must not throw.
  virtual bool is_alive() = 0;
};

// Installs the process-wide answerer (nullptr removes it) and returns the one it replaced.
std::shared_ptr<CoreLiveness> set_core_liveness(std::shared_ptr<CoreLiveness> liveness);

// The installed answerer's answer; false when none is installed or it fails.
bool core_is_alive();

}  // namespace pelio
