/*
 * A no-op, as Linux standard streams have no separate text mode.
 */
#include "platform/standard_streams.h"

namespace pelio::platform {

void use_binary_standard_streams() {}

}  // namespace pelio::platform
