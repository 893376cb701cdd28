#include "platform/own_folder_sweep.h"

namespace pelio::platform {

// The Windows build has no web view and runs no core of the client's own in the data folder
// (see the header): nothing there to sweep for yet.
std::expected<OwnFolderSweep, std::error_code> sweep_own_folder(const std::filesystem::path&, const SweepBounds&) {
  return OwnFolderSweep{};
}

}  // namespace pelio::platform
