#pragma once
// Elevation on Linux: root is elevated; anyone else runs the program through pkexec, whose
// polkit prompt asks for an administrator's password.

#include <functional>
#include <memory>
#include <string>

#include "platform/elevation.h"

namespace pelio::platform {

struct PkexecOptions {
  std::string pkexec = "pkexec";       // looked up on the search path
  std::function<bool()> is_root;       // empty: the effective user id is 0
};

// pkexec's own exit codes: the prompt was dismissed or the authorisation refused (126), or no
// authorisation could be obtained at all, as without a polkit authority or authentication agent
// (127); any other code is the program's.
inline constexpr int pkexec_dismissed = 126;
inline constexpr int pkexec_not_authorized = 127;

std::unique_ptr<Elevation> make_pkexec_elevation(PkexecOptions options = {});

}  // namespace pelio::platform
