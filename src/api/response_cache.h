#pragma once
// The process-wide cache of account-panel answers, so that switching pages does not ask the panel
// every time. It keeps JSON texts (one serialisation per store, one parse per read, one map for
// every record type), each with the monotonic time it was stored and its key's lifetime. Stale
// entries stay until replaced, invalidated or cleared: the cached list commands answer them at
// once and refresh them in the background (`start_cache_refresh`), telling the pages through
// `cache_updated`.
//
// Sessions: every store made on behalf of background work carries the session generation it
// started under (api/session_generation.h); a store whose session has ended meanwhile is
// dropped, so a logout can never be followed by data of the old account appearing again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

class Clock;

class CacheKey {
 public:
  enum class Kind : std::uint8_t { Plans, PaymentMethods, Notices, TrafficLog, UserInfo, InviteInfo, Orders, Custom };

  static CacheKey plans() { return CacheKey(Kind::Plans); }
  static CacheKey payment_methods() { return CacheKey(Kind::PaymentMethods); }
  static CacheKey notices() { return CacheKey(Kind::Notices); }
  static CacheKey traffic_log() { return CacheKey(Kind::TrafficLog); }
  static CacheKey user_info() { return CacheKey(Kind::UserInfo); }
  static CacheKey invite_info() { return CacheKey(Kind::InviteInfo); }
  static CacheKey orders() { return CacheKey(Kind::Orders); }
  static CacheKey custom(std::string text) { return CacheKey(Kind::Custom, std::move(text)); }

  Kind kind() const { return kind_; }
  // What the pages see: "plans", "payment_methods", ..., "custom".
  std::string text() const;
  // What log lines print: "Plans", ..., Custom("text") with the text quoted and escaped.
  std::string debug() const;
  bool operator==(const CacheKey&) const = default;
  auto operator<=>(const CacheKey&) const = default;

 private:
  explicit CacheKey(Kind kind, std::string custom = {}) : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

// The key's lifetime: 60 s for plans, user information, orders and custom keys, 300 s otherwise.
std::chrono::seconds cache_ttl(const CacheKey& key);

struct CachedText {
  std::string text;
  bool stale = false;
};

// Reads an entry's JSON text back as the caller's record; the error text is the reader's.
template <typename T>
using CacheReader = std::function<TextResult<T>(std::string_view text)>;

class ResponseCache {
 public:
  ResponseCache();
  ~ResponseCache();
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // Stores `json_text` under `key` with the key's lifetime ("[Cache] SET K (ttl: Ns)").
  void set_text(const CacheKey& key, std::string json_text);
  // As set_text, only while the session `generation` is still the current one; false when the
  // session ended and nothing was stored.
  bool set_text_for_session(const CacheKey& key, std::string json_text, std::uint64_t generation);

  // The plain read: a fresh entry read back with `read` (under the read lock), else none. A
  // fresh entry that does not read back logs "[Cache] Deserialize error for K: E" and stays.
  template <typename T>
  std::optional<T> get(const CacheKey& key, const CacheReader<T>& read) const {
    std::optional<T> out;
    with_entry(key, false, [&](std::string_view text, bool) -> std::optional<std::string> {
      auto value = read(text);
      if (!value) return value.error();
      out = std::move(*value);
      return std::nullopt;
    });
    return out;
  }

  // An entry of any age with its stale flag; one that does not read back is a miss (no log line).
  template <typename T>
  std::optional<std::pair<T, bool>> get_with_status(const CacheKey& key, const CacheReader<T>& read) const {
    std::optional<std::pair<T, bool>> out;
    with_entry(key, true, [&](std::string_view text, bool stale) -> std::optional<std::string> {
      auto value = read(text);
      if (!value) return value.error();
      out.emplace(std::move(*value), stale);
      return std::nullopt;
    });
    return out;
  }

  void invalidate(const CacheKey& key);
  void clear_all();
  // Marks `key` as being refreshed; false when it already was.
  bool begin_refresh(const CacheKey& key);
  void end_refresh(const CacheKey& key);
  std::size_t size() const;

  // The monotonic clock of every entry's age (tests install a FakeClock; nullptr: the machine's).
  void set_clock(const Clock* clock);

 private:
  // Runs `visit` on the entry under the read lock: for a fresh entry (or any entry when
  // `any_age`) with its stale flag. `visit` answers the reader's error text, if any.
  void with_entry(const CacheKey& key, bool any_age,
                  const std::function<std::optional<std::string>(std::string_view, bool)>& visit) const;
  struct Impl;
  Impl* impl_;
};

// The one cache of the process.
ResponseCache& response_cache();

// The refresh of a stale entry, as a detached task: only the first task that marks `key`
// fetches; on success the fresh text is stored (unless the session of `generation` ended) and
// `cache_updated` goes out with {"data": the value, "key": the key's text}. `fetch` answers the
// fresh value's JSON text, or an error text (nothing stored, nothing emitted). `done` (tests) runs
// when the task ends, whatever happened.
void start_cache_refresh(CacheKey key, std::uint64_t generation, std::function<TextResult<std::string>()> fetch,
                         std::function<void()> done = {});

}  // namespace pelio
