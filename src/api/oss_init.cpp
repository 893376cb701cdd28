#include "api/oss_init.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/api_state.h"

#include "api/best_api.h"
#include "api/domain_mask.h"
#include "api/hidden_settings.h"
#include "api/lenient.h"
#include "api/oss.h"
#include "utils/log.h"
#include "utils/runtime.h"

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

// One pass: the API choice (cached or found through the links), then its guest configuration.
Result<Json> initialize_once(bool reread) {
  auto client = build_oss_client();
  Result<BestApiSelection> selection =
      client ? select_best_api(*client, reread) : Result<BestApiSelection>(std::unexpected(client.error()));
  if (!selection) {
    log_error(kTarget, "OSS init failed: " + selection.error().message_text());
    const auto count = last_oss_link_count();
    const bool links_failed = selection.error().code() == AppError::remote_config_unavailable({}).code() ||
                              (count && *count == 0);
    // Said in words for the start-up screen, which reads the count from it.
    std::string details = links_failed && count
                              ? "none of the " + std::to_string(*count) + " configuration links answered"
                              : "no panel address of the configuration answered: " + selection.error().message_text();
    return fail(AppError::message("E_OSS_INIT", std::move(details)));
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

// One background re-read at a time; a caller may wait for the one under way to end.
std::mutex rediscovery_lock;
std::condition_variable rediscovery_ended;
bool rediscovery_running = false;

}  // namespace

Result<Json> initialize_oss_config() {
  log_info(kTarget, "Initializing OSS config...");
  auto answer = initialize_once(false);
  // The panel may have moved since the links were read: read them again (bounded) and try the
  // address they give now. A re-read that fails leaves the cache as it was.
  if (!answer && forget_oss_cache_for_reread()) answer = initialize_once(true);
  return answer;
}

void note_panel_unreachable() {
  if (!read_api_state()) return;  // no backend chosen yet: initialisation runs on its own
  {
    std::lock_guard lock(rediscovery_lock);
    if (rediscovery_running) return;
    rediscovery_running = true;
  }
  Runtime::instance().spawn_blocking([] {
    if (forget_oss_cache_for_reread()) {
      auto client = build_oss_client();
      if (client) {
        auto selection = select_best_api(*client, true);
        if (selection) log_info(kTarget, "Panel found again at " + mask_url_for_log(selection->best_api));
      }
    }
    {
      std::lock_guard lock(rediscovery_lock);
      rediscovery_running = false;
    }
    rediscovery_ended.notify_all();
  });
}

bool wait_for_panel_rediscovery(std::chrono::milliseconds limit) {
  std::unique_lock lock(rediscovery_lock);
  return rediscovery_ended.wait_for(lock, limit, [] { return !rediscovery_running; });
}

}  // namespace pelio
