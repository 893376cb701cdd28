// The account page's extras: notices, invitations, coupons, gift cards, dropping cached panel
// answers by name, and preloading the account lists after sign-in.

#include <array>
#include <utility>

#include "api/coupons.h"
#include "api/invitations.h"
#include "api/notices.h"
#include "api/preload.h"
#include "api/response_cache.h"
#include "commands/command_support.h"
#include "lib/command.h"

namespace pelio {
namespace {

CommandResult get_notices_command(const CommandCall&) {
  auto list = api_fetch_notices();
  if (!list) return reject_text(list.error());
  // Started as an explicit array so that an empty list answers []; a default Json would stay null
  // when the loop adds nothing.
  Json out = Json::array();
  for (const auto& notice : *list) out.push_back(notice_json(notice));
  return out;
}

CommandResult get_invite_info_command(const CommandCall&) {
  auto data = get_invite_info();
  if (!data) return reject_text(data.error());
  return invite_data_json(*data);
}

CommandResult generate_invite_code_command(const CommandCall&) {
  // Success carries no value, so the page gets null; the new code itself is not in this answer.
  if (auto done = generate_invite_code(); !done) return reject_text(done.error());
  return Json(nullptr);
}

CommandResult check_coupon_command(const CommandCall& call) {
  // at() throws when the key is missing and get() when the value is not a number, so this read
  // relies on coupon_args declaring planId as a required I32.
  auto result = check_coupon(call.args.at("planId").get<std::int32_t>(), text_arg(call, "code"));
  if (!result) return reject_text(result.error());
  return coupon_check_json(*result);
}

CommandResult redeem_gift_card_command(const CommandCall& call) {
  auto result = redeem_gift_card(text_arg(call, "code"));
  if (!result) return reject_text(result.error());
  return gift_card_json(*result);
}

// The names the pages use, exactly (no case folding, no trimming).
const std::array<std::pair<std::string_view, CacheKey>, 7>& named_cache_keys() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid; the language makes that first initialisation thread-safe. The size 7 must grow with the
  // list, as an eighth pair would not compile.
  static const std::array<std::pair<std::string_view, CacheKey>, 7> keys{{
      {"plans", CacheKey::plans()},
      {"payment_methods", CacheKey::payment_methods()},
      {"notices", CacheKey::notices()},
      {"traffic_log", CacheKey::traffic_log()},
      {"user_info", CacheKey::user_info()},
      {"invite_info", CacheKey::invite_info()},
      {"orders", CacheKey::orders()},
  }};
  return keys;
}

CommandResult invalidate_cache_command(const CommandCall& call) {
  const std::string name = text_arg(call, "key");
  // Tested before the table because "all" is no entry in it: it empties the whole cache instead of
  // dropping one key.
  if (name == "all") {
    response_cache().clear_all();
    return Json(nullptr);
  }
  // The first equal name wins and ends the command. For example "orders" drops only
  // CacheKey::orders(), while "Orders" or an empty text matches no pair and falls through to the
  // rejection with the cache untouched.
  for (const auto& [text, key] : named_cache_keys()) {
    if (name == text) {
      response_cache().invalidate(key);
      return Json(nullptr);
    }
  }
  return reject(AppError::message("未知缓存键: " + name));
}

// Answers at once; the lists arrive in the cache behind it.
CommandResult preload_user_data_command(const CommandCall&) {
  preload_user_data();
  return Json(nullptr);
}

// The names here must equal the keys the handlers read; a rename on one side alone leaves the
// handler looking for an argument that was never declared.
constexpr ArgSpec coupon_args[] = {{"planId", ArgType::I32}, {"code", ArgType::String}};
constexpr ArgSpec gift_card_args[] = {{"code", ArgType::String}};
constexpr ArgSpec key_args[] = {{"key", ArgType::String}};

// A handler that reads arguments has its ArgSpec list as the third member; the others take an
// unnamed call and leave it out.
constexpr CommandEntry entries[] = {
    {"get_notices", get_notices_command},
    {"get_invite_info", get_invite_info_command},
    {"generate_invite_code", generate_invite_code_command},
    {"check_coupon", check_coupon_command, coupon_args},
    {"redeem_gift_card", redeem_gift_card_command, gift_card_args},
    {"invalidate_cache", invalidate_cache_command, key_args},
    {"preload_user_data", preload_user_data_command},
};

}  // namespace
}  // namespace pelio

PELIO_COMMAND_TABLE(auth_account_extras){pelio::entries};
