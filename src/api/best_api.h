#pragma once
// Which API base of the account panel the client uses: the choice cached with the remote
// configuration while that is fresh, else the custom domain reached through domain masking,
// else the fastest of the listed API domains (the guest configuration fetched from each). The
// choice is stored in the application data ("best_api") and as the active backend.

#include <optional>
#include <string>

#include "api/http_client.h"
#include "api/oss_config.h"
#include "api/v2b_config.h"
#include "utils/app_error.h"

namespace pelio {

struct BestApiSelection {
  OssConfig config;
  std::string best_api;
  std::string api_path;
  std::optional<V2bConfig> v2b;  // when a test of this selection read it
};

// `client` (from build_oss_client) is used only for the remote configuration; the tests of the
// API bases use a masked client built here (5 s, panel_user_agent()).
// `reread` (a panel that moved, see forget_oss_cache_for_reread): the cached choice is not taken and
// the links are read again; a cached choice the new configuration no longer lists is dropped.
Result<BestApiSelection> select_best_api(const HttpClient& client, bool reread = false);

}  // namespace pelio
