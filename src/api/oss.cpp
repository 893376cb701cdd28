/*
 * Obtains the backend configuration from a list of storage links and keeps a copy in the encrypted
 * app data. fetch_oss_config returns a stored copy that is young enough, or else opens the sealed
 * link list, races the links, decodes the winning body and stores it with the time. Two
 * lock-guarded records are shared across the process: a replacement link source, and when the
 * links were last read and how many there were. The wall clock dates the stored copy, which
 * outlives the process; the steady clock spaces out rereads within it.
 */
#include "api/oss.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/hidden_settings.h"
#include "api/race_fetch.h"
#include "state/file.h"
#include "state/encrypted_app_data.h"
#include "text/unicode.h"
#include "utils/base64.h"
#include "utils/aes_gcm.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/time_text.h"
#include "utils/url.h"
#include "utils/utf8.h"

namespace pelio {
namespace {

constexpr std::string_view kTarget = "pelio_lib::api::oss";
constexpr std::string_view kConfigKey = "oss_config";
constexpr std::string_view kTimeKey = "oss_cache_time";

// Not owned: a clock set here must stay alive until it is replaced or reset. Null selects the
// system clock.
std::atomic<const Clock*> clock_override{nullptr};

struct LinkOverride {
  std::mutex lock;
  std::optional<OssLinkSource> source;
};
// A function-local static is built on first use, so it is ready even when called during the
// start-up of another source file.
LinkOverride& link_override() {
  static LinkOverride instance;
  return instance;
}

// When this process last read the link list, and how many links it held.
struct LinkReads {
  // Guards both fields. The time is set by a fetch and by forget_oss_cache_for_reread, the count
  // only by a fetch, so they need not come from the same moment.
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::optional<std::size_t> count;
};
LinkReads& link_reads() {
  static LinkReads instance;
  return instance;
}

// The store is read from its file on first use, so a copy cached by an earlier run counts.
std::optional<std::string> app_value(std::string_view key) {
  (void)load_encrypted_app_data();
  return get_app_data_value(key);
}

std::string list_text(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + items[i] + "\"";
  }
  return text + "]";
}

// Splits at "|" (or "," for the plain override), trims every piece and drops the empty ones.
std::vector<std::string> split_links(std::string_view text, char separator) {
  // "a| |b|" gives a and b. An empty text gives an empty list, which is no error at this level.
  std::vector<std::string> links;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    const auto piece = text::trim_white_space(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) links.emplace_back(piece);
    // Tested after the piece is stored, so the part behind the last separator is kept.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return links;
}

// The first `n` bytes of `text`, shortened to a character boundary.
std::string_view head_bytes(std::string_view text, std::size_t n) {
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}
std::string_view tail_bytes(std::string_view text, std::size_t n) {
  // Needs n no greater than the size, or the subtraction wraps. A cut inside a character moves
  // forward here and backward in head_bytes, so either piece can be shorter than n bytes but not
  // longer.
  std::size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Needs at least three bytes, and callers pass seven or more, so the two ends do not overlap:
// "storage" becomes "sto***age".
std::string shorten_label(std::string_view label) {
  return std::string(label.substr(0, 3)) + "***" + std::string(label.substr(label.size() - 3));
}

}  // namespace

void set_oss_clock(const Clock* clock) {
  clock_override.store(clock);
  // Times read on another clock mean nothing on this one.
  std::lock_guard lock(link_reads().lock);
  link_reads().at.reset();
  link_reads().count.reset();
}

const Clock& oss_clock() {
  const Clock* clock = clock_override.load();
  return clock != nullptr ? *clock : system_clock_source();
}

// Passing none removes the replacement, and decode_oss_links goes back to its other sources.
void set_oss_links_for_tests(std::optional<OssLinkSource> source) {
  std::lock_guard lock(link_override().lock);
  link_override().source = std::move(source);
}

std::string mask_url_for_log(std::string_view text) {
  const auto url = Url::parse(text);
  if (!url) {
    // With five bytes shown at each end, eleven is the shortest length at which something is left
    // out; shorter texts are returned whole.
    if (text.size() < 11) return std::string(text);
    return std::string(head_bytes(text, 5)) + "..." + std::string(tail_bytes(text, 5));
  }
  std::string host = url->host() && !url->host()->empty() ? *url->host() : "unknown";
  if (host.find('.') == std::string::npos) {
    if (host.size() > 6) host = shorten_label(host);
  } else {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
      const auto dot = host.find('.', start);
      labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // The host contains a dot, so there are at least two labels and the index is valid. Only this
    // label is shortened: the labels cdn, storage, test become cdn, sto***age, test.
    auto& second_last = labels[labels.size() - 2];
    if (second_last.size() >= 7) second_last = shorten_label(second_last);
    host.clear();
    for (std::size_t i = 0; i < labels.size(); ++i) host += (i > 0 ? "." : "") + labels[i];
  }
  // Only scheme and host are put back, so port, path and query do not reach the log.
  return url->scheme() + "://" + host + "/...";
}

// Each step can end in none: base64, then UTF-8, then the record itself. White space around the
// body, such as a final line break, is trimmed first. A record with an empty domain counts as
// unreadable, since fetch_oss_config uses this as its parser and must not accept such an answer.
std::optional<OssConfig> decode_oss_payload(std::string_view text) {
  const auto trimmed = text::trim_white_space(text);
  auto bytes = base64_decode(trimmed);
  if (!bytes) return std::nullopt;
  if (!check_utf8(*bytes)) return std::nullopt;
  auto config = read_oss_config(*bytes);
  if (!config || config->domain.empty()) return std::nullopt;
  return std::move(*config);
}

TextResult<std::string> seal_oss_links(const std::vector<std::string>& links, std::string_view key,
                                       std::string_view nonce) {
  // The counterpart of open_oss_links, with the same "|" between links. A link that itself
  // contains "|" would come back as two. As GCM demands, one key must not be used twice with the
  // same nonce for different lists.
  std::string joined;
  for (std::size_t i = 0; i < links.size(); ++i) joined += (i > 0 ? "|" : "") + links[i];
  auto sealed = aes256gcm_seal(key, nonce, joined);
  if (!sealed) return std::unexpected(sealed.error().text);
  return base64_encode(*sealed);
}

Result<std::vector<std::string>> open_oss_links(std::string_view sealed_base64, std::string_view key,
                                                std::string_view nonce) {
  // Checked ahead of decoding, so a key of the wrong length is reported with its length and not as
  // a failed decryption.
  if (key.size() != aes_gcm_key_size) {
    return fail(AppError::config_data("Failed to create cipher: invalid key length " + std::to_string(key.size())));
  }
  auto sealed = base64_decode(sealed_base64);
  if (!sealed) return fail(AppError::config_data("Failed to decode base64: " + sealed.error()));
  auto plain = aes256gcm_open(key, nonce, *sealed);
  if (!plain) {
    // The same call can fail while setting up the cipher or while opening the text; the kind picks
    // the matching message.
    const bool cipher = plain.error().kind == AesGcmError::Kind::Cipher;
    return fail(AppError::config_data((cipher ? "Failed to create cipher: " : "Decryption failed: ") + plain.error().text));
  }
  if (auto valid = check_utf8(*plain); !valid) {
    return fail(AppError::config_data("Invalid UTF-8 after decryption: " + valid.error().text()));
  }
  return split_links(*plain, '|');
}

Result<std::vector<std::string>> decode_oss_links() {
  {
    std::lock_guard lock(link_override().lock);
    // Opened while the lock is held, because source points into the shared record; open_oss_links
    // does not take this lock itself.
    if (const auto& source = link_override().source) return open_oss_links(source->sealed_base64, source->key, source->nonce);
  }
  // Sources in order: the replacement set by code, then the environment variable in the test
  // profile, then the built-in sealed list. An empty variable counts as unset. The variable holds
  // plain links separated by commas, so no key is involved.
  if (build_settings_is_test_profile()) {
    // Development builds can point at any stand-in backend on loopback.
    if (const char* plain = std::getenv("PELIO_OSS_LINKS"); plain != nullptr && *plain != '\0') {
      return split_links(plain, ',');
    }
  }
  return open_oss_links(hidden_oss_links_sealed(), hidden_oss_links_key(), hidden_oss_links_nonce());
}

Result<HttpClient> build_oss_client() {
  HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.user_agent = std::string(oss_user_agent);
  options.ca_file = test_ca_file();
  // A storage link answers from where it was asked: a redirect elsewhere (another port of this
  // machine, another host) could hand in a configuration the link never held.
  options.same_origin_redirects = true;
  auto client = HttpClient::build(std::move(options));
  // Without a client nothing of the backend can work, but the rest of the program can.
  if (!client) return fail(AppError::message("Failed to create HTTP client: " + client.error()));
  return std::move(*client);
}

// None when no time is stored or it cannot be parsed. Fractions of a second are cut off, and a
// stored time ahead of the clock gives a negative age.
std::optional<std::int64_t> oss_cache_age_seconds() {
  const auto stored = app_value(kTimeKey);
  if (!stored) return std::nullopt;
  const auto at = parse_rfc3339(*stored);
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(oss_clock().now() - *at).count();
}

std::optional<OssConfig> load_cached_oss_config() {
  const auto age = oss_cache_age_seconds();
  if (!age) return std::nullopt;
  // A copy exactly as old as the lifetime still counts. The age is tested before the configuration
  // text is fetched, so an expired copy is not parsed.
  if (*age > oss_cache_lifetime.count()) {
    log_debug(kTarget, "OSS cache expired (" + std::to_string(*age) + "s > " +
                           std::to_string(oss_cache_lifetime.count()) + "s)");
    return std::nullopt;
  }
  const auto text = app_value(kConfigKey);
  if (!text) return std::nullopt;
  // Stored text that no longer reads as a configuration gives none, which makes the caller fetch
  // afresh.
  auto config = read_oss_config(*text);
  if (!config) return std::nullopt;
  log_debug(kTarget, "Loaded OSS config from cache (" + std::to_string(*age) + "s old)");
  return std::move(*config);
}

Result<OssConfig> fetch_oss_config(const HttpClient& client, bool reread) {
  // With reread set the stored copy is not consulted, but a successful fetch still replaces it.
  if (auto cached = reread ? std::nullopt : load_cached_oss_config()) {
    log_debug(kTarget, "Using cached OSS config");
    return std::move(*cached);
  }
  auto links = decode_oss_links();
  if (!links) return fail(links.error());
  // The opened list is the build's secret: the log shows how many links and their masked forms.
  std::vector<std::string> masked;
  for (const auto& link : *links) masked.push_back(mask_url_for_log(link));
  log_info(kTarget, "Got " + std::to_string(links->size()) + " OSS links: " + list_text(masked));
  {
    // Recorded before the race and before the check for an empty list, so a reading that ends in
    // failure also starts the interval for forget_oss_cache_for_reread. A cache hit returns
    // earlier and leaves both fields alone.
    std::lock_guard lock(link_reads().lock);
    link_reads().at = oss_clock().steady_now();
    link_reads().count = links->size();
  }
  if (links->empty()) return fail(AppError::config_data("No OSS links available"));

  auto winner = race_fetch<OssConfig>(
      client, *links, make_parser<OssConfig>([](const std::string& body) { return decode_oss_payload(body); }),
      RaceConfig{std::chrono::seconds(10), 3, false});
  if (!winner) return fail(AppError::remote_config_unavailable("All OSS links failed"));

  const std::string written = write_oss_config(winner->value);
  // The configuration is written before its time, and the time only if that worked. The other
  // order could put a fresh time beside an old configuration, which would then pass as current.
  auto cached = set_app_data_value(kConfigKey, written);
  if (cached) {
    cached = set_app_data_value(kTimeKey, rfc3339_utc(oss_clock().now(), rfc3339_auto_digits, false));
  }
  if (cached) {
    log_debug(kTarget, "Saved OSS config to cache");
  } else {
    // Failing to store is only a warning: the fetched configuration is still returned, and a later
    // call may have to fetch again.
    log_warn(kTarget, "Failed to cache OSS config: " + cached.error().message_text());
  }
  return std::move(winner->value);
}

Result<std::string> get_oss_config_text() {
  auto client = build_oss_client();
  // A failed client build is put into the same result type, so one branch below handles both
  // failures. Callers receive the fixed code E_OSS_FETCH; the detail goes to the log.
  Result<OssConfig> config = client ? fetch_oss_config(*client) : Result<OssConfig>(std::unexpected(client.error()));
  if (!config) {
    log_error(kTarget, "OSS config fetch failed: " + config.error().message_text());
    return fail(AppError::message("E_OSS_FETCH"));
  }
  return write_oss_config(*config);
}

// None until links have been read in this process, and again after set_oss_clock; 0 means a list
// was opened and held no links.
std::optional<std::size_t> last_oss_link_count() {
  std::lock_guard lock(link_reads().lock);
  return link_reads().count;
}

// Nothing stored is erased here. The answer tells the caller whether the links may be read again:
// false within oss_reread_interval of the last recorded time, true when no time is recorded. Test
// and update happen under one lock, so of several simultaneous callers the later ones find the new
// time.
bool forget_oss_cache_for_reread() {
  {
    std::lock_guard lock(link_reads().lock);
    auto& last = link_reads().at;
    if (last && oss_clock().steady_now() - *last < oss_reread_interval) return false;
    // Taken now, so callers racing this one do not read the links a second time.
    last = oss_clock().steady_now();
  }
  log_info(kTarget, "Panel not reached: reading the OSS links again");
  return true;
}

Result<void> clear_oss_cache() {
  // Both entries are overwritten with empty text, not removed. The configuration is touched only
  // if the time was written, and the first failure is the one logged; callers receive just
  // E_OSS_CACHE.
  auto cleared = set_app_data_value(kTimeKey, "");
  if (cleared) cleared = set_app_data_value(kConfigKey, "");
  if (!cleared) {
    log_error(kTarget, "OSS cache clear failed: " + cleared.error().message_text());
    return fail(AppError::message("E_OSS_CACHE"));
  }
  log_info(kTarget, "OSS cache cleared");
  return {};
}

}  // namespace pelio
