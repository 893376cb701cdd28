#pragma once
// The panel's announcements for signed-in users. They are shown as they come: a list the client
// cannot read is an empty list, not an error, so a panel with odd notices never blocks the page.
// Answered from the response cache for 300 s; an expired entry is fetched again in the
// foreground (there is no background refresh).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/json_strict.h"

namespace pelio {

struct Notice {
  std::int64_t id = 0;
  std::string title;
  std::string content;
  std::optional<std::vector<std::string>> tags;  // none for no tags at all
  std::optional<std::string> img_url;
  bool show = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Notice&) const = default;
};

// One notice from the panel ("struct Notice" in errors); also an array of the eight values.
TextResult<Notice> read_notice(const JsonNode& value);
// The eight keys in order.
Json notice_json(const Notice& notice);
// The cache's text read back as a list.
TextResult<std::vector<Notice>> read_notice_list_text(std::string_view text);

// A fresh cached list, else GET "/user/notice/fetch" with the saved session, stored in the cache
// (unless the session ended meanwhile). Failures in text form; a refused session ends it.
TextResult<std::vector<Notice>> api_fetch_notices();

}  // namespace pelio
