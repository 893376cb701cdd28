/*
 * Turns the panel's invitation answer into InviteData, keeps it in the response cache as JSON
 * text, and asks the panel for new codes. A read goes through get_invite_info, which answers from
 * the cache or calls api_fetch_invite_info and stores the result. There are two readers:
 * invite_data_from_panel tolerates bad parts of a network answer, while read_invite_data_text
 * rejects cached text that does not fit. invite_data_json writes the form that the second one
 * reads, so the two must change together. generate_invite_code drops the cache entry after a
 * success.
 */
#include "api/invitations.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "api/panel_session.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/v2board.h"
#include "utils/json_text.h"
#include "utils/log.h"

namespace pelio {

namespace {

constexpr std::string_view log_target = "pelio_lib::api::v2board";
constexpr std::size_t invite_code_fields = 7;

// Maps positions to fields, in the order InviteStat declares them. Fewer than five elements give
// five zeros, and elements after the fifth are ignored. An element that exact_i64 cannot read
// becomes 0 without affecting its neighbours.
InviteStat stat_from_panel(const Json& stat) {
  if (!stat.is_array() || stat.size() < 5) return {};
  auto at = [&](std::size_t i) { return exact_i64(stat[i]).value_or(0); };
  return {at(0), at(1), at(2), at(3), at(4)};
}

// Reads the keyed form that invite_data_json writes, not the panel's positional array. Each field
// is optional here, so a missing key leaves its zero.
TextResult<InviteStat> read_invite_stat(const JsonNode& value) {
  InviteStat stat;
  const JsonField fields[] = {
      {"registered_users", {}, false, lenient_i64_into(stat.registered_users)},
      {"valid_commission", {}, false, lenient_i64_into(stat.valid_commission)},
      {"pending_commission", {}, false, lenient_i64_into(stat.pending_commission)},
      {"commission_rate", {}, false, lenient_i64_into(stat.commission_rate)},
      {"available_commission", {}, false, lenient_i64_into(stat.available_commission)},
  };
  if (auto read = read_json_record(value, "struct InviteStat", fields); !read) return std::unexpected(read.error());
  return stat;
}

JsonReadResult read_code_list(const JsonNode& node, std::vector<InviteCode>& out) {
  if (!node.is_array()) return std::unexpected(node.invalid_type("a sequence"));
  // Codes gather in a local list, so `out` changes only once every element has been read; a
  // failure at the third leaves it as it was.
  std::vector<InviteCode> codes;
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto code = read_invite_code(node.element(i));
    if (!code) return std::unexpected(code.error());
    codes.push_back(std::move(*code));
  }
  out = std::move(codes);
  return {};
}

}  // namespace

TextResult<InviteCode> read_invite_code(const JsonNode& value) {
  // The array form has no names to report as missing, so a short one is refused here by length:
  // five elements fail with an invalid length of 5.
  if (value.is_array() && value.size() < invite_code_fields) {
    return std::unexpected(value.fault(json_invalid_length(value.size(), "struct InviteCode with 7 elements")));
  }
  InviteCode code;
  const JsonField fields[] = {
      {"id", {}, false, lenient_i64_opt_into(code.id)},
      {"user_id", {}, true, lenient_i64_into(code.user_id)},
      {"code", {}, true, json_into(code.code)},
      {"status", {}, false, lenient_i64_into(code.status)},
      {"pv", {}, false, lenient_i64_opt_into(code.pv)},
      {"created_at", {}, false, lenient_i64_into(code.created_at)},
      {"updated_at", {}, false, lenient_i64_into(code.updated_at)},
  };
  if (auto read = read_json_record(value, "struct InviteCode", fields, {.allow_array = true}); !read) {
    return std::unexpected(read.error());
  }
  return code;
}

InviteData invite_data_from_panel(const Json& data) {
  InviteData out;
  if (!data.is_object()) return out;
  if (const auto codes = data.find("codes"); codes != data.end()) {
    // One unreadable code costs the whole list: three entries with a bad second give no codes, not
    // two. The statistics are still read.
    if (!read_code_list(JsonNode(*codes), out.codes)) out.codes.clear();
  }
  if (const auto stat = data.find("stat"); stat != data.end()) out.stat = stat_from_panel(*stat);
  return out;
}

Json invite_data_json(const InviteData& data) {
  // An absent id or pv is written as null, so the key is present in every item.
  auto optional = [](const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); };
  Json codes = Json::array();
  for (const auto& code : data.codes) {
    Json item = Json::object();
    item["id"] = optional(code.id);
    item["user_id"] = code.user_id;
    item["code"] = code.code;
    item["status"] = code.status;
    item["pv"] = optional(code.pv);
    item["created_at"] = code.created_at;
    item["updated_at"] = code.updated_at;
    codes.push_back(std::move(item));
  }
  Json stat = Json::object();
  stat["registered_users"] = data.stat.registered_users;
  stat["valid_commission"] = data.stat.valid_commission;
  stat["pending_commission"] = data.stat.pending_commission;
  stat["commission_rate"] = data.stat.commission_rate;
  stat["available_commission"] = data.stat.available_commission;
  Json out = Json::object();
  out["codes"] = std::move(codes);
  out["stat"] = std::move(stat);
  return out;
}

TextResult<InviteData> read_invite_data_text(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  InviteData data;
  const JsonField fields[] = {
      {"codes", {}, true, [&](const JsonNode& node) { return read_code_list(node, data.codes); }},
      {"stat", {}, true,
       [&](const JsonNode& node) -> JsonReadResult {
         auto stat = read_invite_stat(node);
         if (!stat) return std::unexpected(stat.error());
         data.stat = *stat;
         return {};
       }},
  };
  if (auto read = read_json_record(document->node(), "struct InviteData", fields); !read) {
    return std::unexpected(read.error());
  }
  return data;
}

TextResult<InviteData> api_fetch_invite_info() {
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  auto answer = send_api_request(session->client, "GET", "/user/invite/fetch",
                                 build_request_headers(session->auth_data, std::nullopt, std::nullopt), std::nullopt);
  if (!answer) return std::unexpected(wrapped_failure_text(answer.error()));
  if (auto refused = session_refusal_text(*answer, session->auth_data)) return std::unexpected(std::move(*refused));
  const Json& body = answer->body;
  // This must come before body.at("data") below, which throws when the key is absent. It also
  // turns a panel refusal into a text for the caller.
  if (!panel_answer_has_data(answer->status, body)) {
    return std::unexpected(panel_refusal_text(body, "获取邀请信息失败"));
  }
  return invite_data_from_panel(body.at("data"));
}

TextResult<InviteData> get_invite_info(std::function<void()> refresh_done) {
  auto& cache = response_cache();
  const CacheKey key = CacheKey::invite_info();
  // Taken before any request, so that the refresh and the store below both carry the generation
  // this call began with. Read after the fetch, it could label an earlier session's answer with a
  // newer session's generation.
  const auto generation = current_session_generation();
  if (auto cached = cache.get_with_status<InviteData>(key, read_invite_data_text)) {
    // The second member is true for a stale entry. Either way the cached copy is returned without
    // waiting for the network; `refresh_done` is handed on only in the stale case and otherwise
    // never runs.
    if (!cached->second) {
      log_debug(log_target, "[InviteInfo] Using fresh cached data");
    } else {
      log_debug(log_target, "[InviteInfo] Cache stale, background refresh");
      start_cache_refresh(
          key, generation,
          []() -> TextResult<std::string> {
            auto fresh = api_fetch_invite_info();
            if (!fresh) return std::unexpected(fresh.error());
            return json_to_text(invite_data_json(*fresh));
          },
          std::move(refresh_done));
    }
    return std::move(cached->first);
  }
  auto fetched = api_fetch_invite_info();
  if (!fetched) return fetched;
  // Reached only after a successful fetch, so an error is returned to the caller and never cached.
  cache.set_text_for_session(key, json_to_text(invite_data_json(*fetched)), generation);
  return fetched;
}

TextResult<void> generate_invite_code() {
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  auto answer = send_api_request(session->client, "GET", "/user/invite/save",
                                 build_request_headers(session->auth_data, std::nullopt, std::nullopt), std::nullopt);
  if (!answer) return std::unexpected(wrapped_failure_text(answer.error()));
  if (auto refused = session_refusal_text(*answer, session->auth_data)) return std::unexpected(std::move(*refused));
  // The status alone decides success; unlike the fetch, no "data" is needed, and the body serves
  // only for the refusal text.
  if (!success_status(answer->status)) return std::unexpected(panel_refusal_text(answer->body, "生成邀请码失败"));
  // Every failure returns before this line, so a refused request leaves the cached list in place.
  response_cache().invalidate(CacheKey::invite_info());
  return {};
}

}  // namespace pelio
