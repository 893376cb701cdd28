/*
 * Binds an access list and an own-origin test into one check; the list is referenced, so it must
 * outlive the check.
 */
#include "shell/access.h"

#include "assets/access_list.h"

namespace pelio {

AccessCheck access_list_check(const AccessList& list, OwnOriginTest is_own_origin) {
  return [&list, is_own_origin = std::move(is_own_origin)](std::string_view command, const Caller& caller) {
    return access_refusal(list, command, caller, is_own_origin(caller.origin));
  };
}

}  // namespace pelio
