#include "account_config.h"

namespace pelio::helper {

// The Windows build carries no YAML reader (the library behind it is not built for Windows), so
// there the configuration is not read before the core gets it. Windows keeps no ports for
// administrators; the controller's address and the files a configuration names are not checked
// on Windows yet.
TextResult<void> check_account_config(std::string_view, const std::filesystem::path&) { return {}; }

}  // namespace pelio::helper
