/*
 * Returns the version text that the build supplies as PELIO_PROGRAM_VERSION, fixed at compile
 * time.
 */
#include "platform/service_ipc.h"

namespace pelio::platform {

std::string_view helper_service_version() { return PELIO_PROGRAM_VERSION; }

}  // namespace pelio::platform
