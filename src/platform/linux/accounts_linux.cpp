/*
 * Passes on the range that read_login_defs returns, keeping nothing here.
 */
#include "platform/accounts.h"

namespace pelio::platform {

HumanUidRange system_human_uid_range() { return read_login_defs(); }

}  // namespace pelio::platform
