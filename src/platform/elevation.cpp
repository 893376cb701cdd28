/*
 * Maps a privilege level to its fixed name, falling back to "NotPrivileged" for a value outside
 * the enumeration.
 */
#include "platform/elevation.h"

namespace pelio::platform {

std::string_view privilege_level_name(PrivilegeLevel level) {
  switch (level) {
    case PrivilegeLevel::NotPrivileged: return "NotPrivileged";
    case PrivilegeLevel::Elevated: return "Elevated";
    case PrivilegeLevel::HighIntegrityAdmin: return "HighIntegrityAdmin";
  }
  return "NotPrivileged";
}

}  // namespace pelio::platform
