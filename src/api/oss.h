#pragma once
// The remote configuration from object storage: the built-in link list (sealed with
// AES-256-GCM in the build), the race over the links three at a time, and the copy cached for
// 300 seconds in the application data. Also the client of this path and the URL shortening
// that log lines of the backend discovery use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "api/oss_config.h"
#include "utils/app_error.h"

namespace pelio {

class Clock;

inline constexpr std::string_view oss_user_agent = "Pelio/1.0";
inline constexpr auto oss_cache_lifetime = std::chrono::seconds(300);
// After the panel could not be reached, the links are read again at most once per this time.
inline constexpr auto oss_reread_interval = std::chrono::seconds(10);

// The configuration: the fresh cached copy, else the first link whose answer decodes (links
// raced three at a time, 10 s each), cached before it is returned. E5001 when the link list
// cannot be opened or is empty, E4007 "All OSS links failed" (the cache untouched).
// `reread`: the links are read even while the cached copy is fresh (a panel that moved); the copy
// is replaced only when a link answers.
Result<OssConfig> fetch_oss_config(const HttpClient& client, bool reread = false);

// The cached copy while it is at most 300 s old (a time in the future counts as fresh); none
// otherwise, never an error.
std::optional<OssConfig> load_cached_oss_config();

// The age in whole seconds of the cache time stamp ("oss_cache_time"); none when it is missing
// or unreadable. Shared with the cached best API base, which has no time of its own.
std::optional<std::int64_t> oss_cache_age_seconds();

// One link's answer: Base64 (canonical, white space around it ignored) of the JSON of an
// OssConfig whose domain list is not empty; none otherwise. Logs nothing.
std::optional<OssConfig> decode_oss_payload(std::string_view text);

// Opens the link list of the build (or the test override, see below). E5001 "Failed to create
// cipher: ...", "Failed to decode base64: ...", "Decryption failed: ...", "Invalid UTF-8 after
// decryption: ...".
Result<std::vector<std::string>> decode_oss_links();

// 30 s per request, User-Agent "Pelio/1.0", no proxy at all (not even from the environment).
// E3003 when the HTTP library cannot provide a client.
Result<HttpClient> build_oss_client();

// "scheme://host/..." with the host's second-to-last label shortened; never the port, path,
// query or fragment. A text that is no URL: unchanged below 11 bytes, else first 5 bytes,
// "..." and last 5 bytes (cut at character boundaries).
std::string mask_url_for_log(std::string_view url);

// How many links the last read of the link list opened; none before this process read them.
std::optional<std::size_t> last_oss_link_count();

// A panel that moved: true when the links may be read again now, i.e. this process last read them
// at least oss_reread_interval ago (or never); the caller then selects with `reread`. Nothing is
// forgotten here: the cached configuration and API choice stay until a re-read has succeeded, so
// a re-read that fails (the links down too) leaves the next start what worked before.
bool forget_oss_cache_for_reread();

// The commands' bodies: the written form of the configuration, or E3003 "E_OSS_FETCH";
// both cache entries emptied, or E3003 "E_OSS_CACHE".
Result<std::string> get_oss_config_text();
Result<void> clear_oss_cache();

// ---- Sealing (the build tool and tests) ----

// The links joined with "|", sealed with AES-256-GCM (the 16-byte tag after the ciphertext),
// in standard Base64. The key must be 32 bytes and the nonce 12.
TextResult<std::string> seal_oss_links(const std::vector<std::string>& links, std::string_view key,
                                       std::string_view nonce);
// The opposite, with the error texts of decode_oss_links.
Result<std::vector<std::string>> open_oss_links(std::string_view sealed_base64, std::string_view key,
                                                std::string_view nonce);

// Tests only: the sealed list, key and nonce to open in place of the build's (none: the
// build's again), and the clock of the cache ages (null: the machine's).
struct OssLinkSource {
  std::string sealed_base64;
  std::string key;
  std::string nonce;
};
void set_oss_links_for_tests(std::optional<OssLinkSource> source);
void set_oss_clock(const Clock* clock);
const Clock& oss_clock();

}  // namespace pelio
