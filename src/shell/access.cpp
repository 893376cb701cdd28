#include "shell/access.h"

namespace pelio {

AccessCheck allow_all_access() {
  return [](std::string_view, const Caller&) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace pelio
