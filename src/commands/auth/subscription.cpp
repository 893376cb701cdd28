// The subscription file: downloading the user's subscription into it (and regenerating the
// core's runtime configuration from it), where it lies, whether it is there, its text, removal.

#include "api/domain_mask.h"
#include "api/http_client.h"
#include "api/user_info.h"
#include "api/v2board.h"
#include "auth/credentials.h"
#include "auth/encrypted_storage.h"
#include "auth/session_generation.h"
#include "config/mihomo/config_files.h"
#include "config/mihomo/runtime_config.h"
#include "config/mihomo/subscription_body.h"
#include "lib/command.h"
#include "pelio/build_settings.h"
#include "utils/http_reason.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/url.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::commands::auth";

// The subscription URL moved onto the masked domain: scheme, user information, host and port of
// `domain`, path and query of the subscription, its fragment when it has one. Unchanged when
// either is no absolute URL.
std::string rebase_on_mask_domain(const std::string& url, const std::string& domain) {
  const auto source = Url::parse(url);
  const auto base = Url::parse(domain);
  if (!source || !base) return url;
  std::string out = base->scheme() + ":";
  if (base->host()) {
    out += "//";
    if (!base->username().empty() || base->password()) {
      out += base->username();
      if (base->password()) out += ":" + *base->password();
      out += "@";
    }
    out += *base->host();
    if (base->port()) out += ":" + std::to_string(*base->port());
  }
  out += source->path();
  if (source->query()) out += "?" + *source->query();
  const auto& fragment = source->fragment() ? source->fragment() : base->fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string download_url(const std::string& subscribe_url) {
  const auto mask = current_domain_mask();
  if (!mask || !mask->cust_domain.status) return subscribe_url;
  return rebase_on_mask_domain(subscribe_url, mask->cust_domain.domain);
}

// A download that outlived its session (a sign-out, or a sign-in of another account, while it
// ran) writes nothing: the subscription belongs to the account that ended.
std::unexpected<std::string> reject_ended_session() {
  log_info(log_target, "The session ended during the download; the subscription is not saved");
  return reject(AppError::message("会话已结束，订阅未保存"));
}

CommandResult fetch_and_save_subscription_command(const CommandCall&) {
  log_info(log_target, "Fetching subscription...");
  // Taken before the credentials are read: whatever this call writes belongs to that session.
  const std::uint64_t session = current_session_generation();
  const auto credentials = load_credentials();
  if (!credentials) return reject(AppError::message("未登录"));
  const auto timeout = panel_timeouts().subscription;
  auto client = create_api_client(timeout);
  if (!client) return reject_text(client.error());
  auto info = handle_token_expired(api_fetch_subscribe(*client, credentials->auth_data), credentials->auth_data);
  if (!info) return reject_text(info.error());
  if (!info->subscribe_url) return reject(AppError::message("订阅链接不可用"));
  const std::string url = download_url(*info->subscribe_url);

  auto downloader = build_masked_client(timeout, build_settings::subscription_user_agent.assemble());
  if (!downloader) return reject(AppError::message("创建 HTTP 客户端失败: " + downloader.error().message_text()));
  // A subscription larger than the configuration files may be is refused while it downloads, so
  // neither memory nor the disk ever holds more of it.
  auto answer = downloader->get(url, RequestLimits{.max_body_bytes = max_config_file_bytes});
  if (!answer) {
    const HttpFailure& failure = answer.error();
    // An answer whose body broke off is judged by its status first, as one read whole would be.
    if (failure.body_of_status && !failure.too_large) {
      const int status = *failure.body_of_status;
      if (status < 200 || status > 299) return reject(AppError::message("下载订阅失败: HTTP " + http_status_text(status)));
      return reject(AppError::message("读取订阅内容失败: " + failure.text));
    }
    return reject(AppError::message("下载订阅失败: " + failure.text));
  }
  if (!answer->success()) return reject(AppError::message("下载订阅失败: HTTP " + http_status_text(answer->status)));

  const std::string body = utf8_lossy(answer->body);
  // A body in a format the client does not read leaves the saved subscription as it was.
  if (auto readable = check_subscription_body(body); !readable) {
    log_warn(log_target, "Subscription not saved: " + readable.error().message_text());
    return reject(std::move(readable.error()));
  }
  Result<void> saved;
  if (!write_for_session(session, [&] { saved = save_subscription_file(body); })) {
    return reject_ended_session();
  }
  if (!saved) return reject(AppError::message(saved.error().message_text()));
  log_debug(log_target, "Subscription saved to: " + path_to_utf8(subscription_file_path()));
  if (auto generated = generate_runtime_config(session); !generated) {
    if (current_session_generation() != session) return reject_ended_session();
    log_warn(log_target, "Failed to generate runtime config after subscription update: " +
                             generated.error().message_text());
  }
  log_info(log_target, "Subscription saved, reload deferred to next connect flow");
  return user_info_json(*info);
}

CommandResult get_subscription_path_command(const CommandCall&) { return Json(path_to_utf8(subscription_file_path())); }

CommandResult check_subscription_exists_command(const CommandCall&) { return Json(subscription_file_exists()); }

CommandResult load_subscription_command(const CommandCall&) {
  auto text = load_subscription_file();
  if (!text) return reject(AppError::message(text.error().message_text()));
  return *text ? Json(**text) : Json(nullptr);
}

CommandResult delete_subscription_file_command(const CommandCall&) {
  if (auto removed = remove_subscription_file(); !removed) return reject(AppError::message(removed.error().message_text()));
  return Json(nullptr);
}

constexpr CommandEntry entries[] = {
    {"fetch_and_save_subscription", fetch_and_save_subscription_command},
    {"get_subscription_path", get_subscription_path_command},
    {"check_subscription_exists", check_subscription_exists_command},
    {"load_subscription", load_subscription_command},
    {"delete_subscription_file", delete_subscription_file_command},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_subscription){pelio::entries};
