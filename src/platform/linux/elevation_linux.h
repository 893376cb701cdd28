#pragma once
// Elevation on Linux: root is elevated; anyone else runs the program through pkexec, whose
// polkit prompt asks for an administrator's password.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/elevation.h"

namespace pelio::platform {

struct PkexecOptions {
  std::string pkexec = "pkexec";       // looked up on the search path
  std::function<bool()> is_root;       // empty: the effective user id is 0
};

// pkexec's own exit codes: the prompt was dismissed (126), or no authorisation was obtained
// (127: polkit does not allow it, the password was wrong, or there is no polkit authority or
// authentication agent to ask); any other code is the program's.
inline constexpr int pkexec_dismissed = 126;
inline constexpr int pkexec_not_authorized = 127;

// Why pkexec ended with 127, told from what it wrote to its error output: the one cause it
// names, or all three when it names none; its own first line is quoted.
std::string pkexec_not_authorized_reason(std::string_view error_output);

std::unique_ptr<Elevation> make_pkexec_elevation(PkexecOptions options = {});

}  // namespace pelio::platform
