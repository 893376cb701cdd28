/*
 * Fetches the panel's announcements and keeps them in the response cache as JSON text. A cache hit
 * is parsed by read_notice_list_text and returned without opening a session; otherwise the panel's
 * answer goes through notices_of, is written out by notice_json and stored. Both ways read single
 * notices with read_notice, so the keys written and the keys read must stay the same. They differ
 * on bad content: the cache reader reports an error, while the panel's list becomes empty.
 */
#include "api/notices.h"

#include <nlohmann/json.hpp>

#include "api/lenient.h"
#include "api/panel_session.h"
#include "api/response_cache.h"
#include "api/session_generation.h"
#include "api/v2board.h"
#include "utils/json_text.h"

namespace pelio {

namespace {

// Must agree with the number of rows in the field table of read_notice and with the "8 elements"
// in its error text.
constexpr std::size_t notice_fields = 8;

Json notice_list_json(const std::vector<Notice>& list) {
  Json out = Json::array();
  for (const auto& notice : list) out.push_back(notice_json(notice));
  return out;
}

// The panel's "data": every element a notice, or no list at all.
std::vector<Notice> notices_of(const Json& data) {
  if (!data.is_array()) return {};
  std::vector<Notice> list;
  list.reserve(data.size());
  for (const auto& element : data) {
    auto notice = read_notice(JsonNode(element));
    // One unreadable element discards the notices already collected too, so callers see the
    // complete list or an empty one, not a part of it.
    if (!notice) return {};
    list.push_back(std::move(*notice));
  }
  return list;
}

}  // namespace

TextResult<Notice> read_notice(const JsonNode& value) {
  // The record reader lets a short array through as long as its required values are there; a
  // notice given by position needs all eight.
  if (value.is_array() && value.size() < notice_fields) {
    return std::unexpected(value.fault(json_invalid_length(value.size(), "struct Notice with 8 elements")));
  }
  Notice notice;
  std::vector<std::string> tags;
  bool tags_given = false;
  // The readers in this table keep references to notice, tags and tags_given, so those are
  // declared first and must live until read_json_record returns. Id, title and content are the
  // required values; the other fields keep the defaults of Notice when absent.
  const JsonField fields[] = {
      {"id", {}, true, lenient_i64_into(notice.id)},
      {"title", {}, true, json_into(notice.title)},
      {"content", {}, true, json_into(notice.content)},
      {"tags", {}, false,
       [&](const JsonNode& node) -> JsonReadResult {
         tags = lenient_string_list(node.json());
         tags_given = true;
         return {};
       }},
      {"img_url", {}, false, json_into(notice.img_url)},
      {"show", {}, false, flexible_bool_into(notice.show)},
      {"created_at", {}, false, lenient_i64_into(notice.created_at)},
      {"updated_at", {}, false, lenient_i64_into(notice.updated_at)},
  };
  if (auto read = read_json_record(value, "struct Notice", fields, {.allow_array = true}); !read) {
    return std::unexpected(read.error());
  }
  // Null, [], and an array without texts such as [1] all end as none, so "no tags" has one form in
  // memory and is written back as null.
  if (tags_given && !tags.empty()) notice.tags = std::move(tags);
  return notice;
}

Json notice_json(const Notice& notice) {
  Json out = Json::object();
  out["id"] = notice.id;
  out["title"] = notice.title;
  out["content"] = notice.content;
  // None is written as an explicit null, so the key is present in either case.
  out["tags"] = notice.tags ? Json(*notice.tags) : Json(nullptr);
  out["img_url"] = notice.img_url ? Json(*notice.img_url) : Json(nullptr);
  out["show"] = notice.show;
  out["created_at"] = notice.created_at;
  out["updated_at"] = notice.updated_at;
  return out;
}

TextResult<std::vector<Notice>> read_notice_list_text(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(document.error());
  const JsonNode root = document->node();
  // The cached text is the bare array made by notice_list_json, not an object with a "data" member
  // as the panel sends it.
  if (!root.is_array()) return std::unexpected(root.invalid_type("a sequence"));
  std::vector<Notice> list;
  list.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    auto notice = read_notice(root.element(i));
    if (!notice) return std::unexpected(notice.error());
    list.push_back(std::move(*notice));
  }
  return list;
}

TextResult<std::vector<Notice>> api_fetch_notices() {
  auto& cache = response_cache();
  if (auto cached = cache.get<std::vector<Notice>>(CacheKey::notices(), read_notice_list_text)) return std::move(*cached);
  // Taken before the request and handed over with the result, so that a list fetched for a session
  // that has since ended is not stored for the next one.
  const auto generation = current_session_generation();
  auto session = open_panel_session(panel_timeouts().operation);
  if (!session) return std::unexpected(session.error());
  auto answer = send_api_request(session->client, "GET", "/user/notice/fetch",
                                 build_request_headers(session->auth_data, std::nullopt, std::nullopt), std::nullopt);
  if (!answer) return std::unexpected(handle_api_failure(answer.error(), session->auth_data));
  // A transport failure and a refused status take the same route through handle_api_failure, which
  // is given the auth data this request was sent with.
  if (auto checked = check_api_status(answer->status, answer->body); !checked) {
    return std::unexpected(handle_api_failure(checked.error(), session->auth_data));
  }
  // Stays empty when the body is no object, has no "data", or holds a list that cannot be read;
  // none of these is an error.
  std::vector<Notice> list;
  const Json& body = answer->body;
  if (answer->status >= 200 && answer->status <= 299 && body.is_object()) {
    if (const auto data = body.find("data"); data != body.end()) list = notices_of(*data);
  }
  // An empty list is stored as well, so an unreadable answer is not requested again while the
  // entry is fresh.
  cache.set_text_for_session(CacheKey::notices(), json_to_text(notice_list_json(list)), generation);
  return list;
}

}  // namespace pelio
