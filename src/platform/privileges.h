#pragma once
// Whether this process may configure network devices and routes itself (what TUN capture
// needs): root, or on Linux the CAP_NET_ADMIN capability.

namespace pelio::platform {

bool can_administer_network();

}  // namespace pelio::platform
