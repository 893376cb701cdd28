#include "api/oss_init.h"

#include <nlohmann/json.hpp>

#include "api/best_api.h"
#include "api/domain_mask.h"
#include "api/hidden_settings.h"
#include "api/lenient.h"
#include "api/oss.h"
#include "utils/log.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::api::oss_init";

Json init_response(const BestApiSelection& selection, const V2bConfig& v2b) {
  const auto& config = selection.config;
  Json out = Json::object();
  out["bestApi"] = selection.best_api;
  out["apiPath"] = selection.api_path;
  out["crispId"] = json_or_null(config.crisp_id);
  out["inviteCode"] = json_or_null(config.invite_code);
  out["isEmailVerify"] = v2b.is_email_verify != 0;
  out["isInviteForce"] = v2b.is_invite_force != 0;
  out["emailWhitelistSuffix"] = v2b.email_whitelist_suffix;
  out["appDescription"] = json_or_null(v2b.app_description);
  out["appUrl"] = json_or_null(v2b.app_url);
  out["version"] = config.version ? vozivuv_version_json(*config.version) : Json(nullptr);
  out["download"] = json_or_null(config.download);
  out["notes"] = json_or_null(config.notes);
  out["uiControl"] = config.ui_control ? ui_control_json(*config.ui_control) : Json(nullptr);
  return out;
}

}  // namespace

Result<Json> initialize_oss_config() {
  log_info(kTarget, "Initializing OSS config...");
  auto client = build_oss_client();
  Result<BestApiSelection> selection =
      client ? select_best_api(*client) : Result<BestApiSelection>(std::unexpected(client.error()));
  if (!selection) {
    log_error(kTarget, "OSS init failed: " + selection.error().message_text());
    return fail(AppError::message("E_OSS_INIT"));
  }
  if (!selection->v2b) {
    auto masked = build_masked_client(std::chrono::seconds(5), panel_user_agent(), true);
    Result<V2bConfig> fetched = masked ? fetch_v2b_config_direct(*masked, selection->best_api, selection->config.api_path)
                                       : Result<V2bConfig>(std::unexpected(masked.error()));
    if (!fetched) {
      log_error(kTarget, "V2B config failed: " + fetched.error().message_text());
      return fail(AppError::message("E_V2B_CONFIG"));
    }
    selection->v2b = std::move(*fetched);
  }
  log_info(kTarget, "OSS initialized, best_api: " + selection->best_api);
  return init_response(*selection, *selection->v2b);
}

}  // namespace pelio
