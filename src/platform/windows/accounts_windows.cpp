#include "platform/accounts.h"

namespace pelio::platform {

// Windows has no login.defs: the account numbers of platform/windows/account_ids.h are handed
// out from the default range.
HumanUidRange system_human_uid_range() { return HumanUidRange{}; }

}  // namespace pelio::platform
