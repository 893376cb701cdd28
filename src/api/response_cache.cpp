/*
 * Keeps JSON texts in a map behind a reader/writer lock and decides by age whether a read may use
 * them. Stores go through Impl::store, which stamps time and lifetime; reads go through
 * with_entry, which hands the text to the caller's visitor while the shared lock is held. The set
 * of keys being refreshed has its own lock and is independent of the entries, so clearing the
 * cache leaves the marks in place. start_cache_refresh joins the two: mark the key, fetch, store
 * for the session, emit the event, unmark.
 */
#include "api/response_cache.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "api/session_generation.h"
#include "utils/app_handle.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/runtime.h"

namespace pelio {

namespace {

constexpr std::string_view log_target = "pelio_lib::api::cache";

}  // namespace

std::string CacheKey::text() const {
  switch (kind_) {
    case Kind::Plans: return "plans";
    case Kind::PaymentMethods: return "payment_methods";
    case Kind::Notices: return "notices";
    case Kind::TrafficLog: return "traffic_log";
    case Kind::UserInfo: return "user_info";
    case Kind::InviteInfo: return "invite_info";
    case Kind::Orders: return "orders";
    case Kind::Custom: return "custom";
  }
  return "custom";
}

std::string CacheKey::debug() const {
  switch (kind_) {
    case Kind::Plans: return "Plans";
    case Kind::PaymentMethods: return "PaymentMethods";
    case Kind::Notices: return "Notices";
    case Kind::TrafficLog: return "TrafficLog";
    case Kind::UserInfo: return "UserInfo";
    case Kind::InviteInfo: return "InviteInfo";
    case Kind::Orders: return "Orders";
    // Dumping the text as a JSON string supplies the quotes and escapes: a custom key a"b prints
    // as Custom("a\"b"). The replace handler keeps dump from throwing on bytes that are not UTF-8.
    case Kind::Custom: return "Custom(" + nlohmann::json(custom_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  }
  return "Custom";
}

std::chrono::seconds cache_ttl(const CacheKey& key) {
  switch (key.kind()) {
    case CacheKey::Kind::PaymentMethods:
    case CacheKey::Kind::Notices:
    case CacheKey::Kind::TrafficLog:
    case CacheKey::Kind::InviteInfo: return std::chrono::seconds(300);
    default: return std::chrono::seconds(60);
  }
}

struct ResponseCache::Impl {
  struct Entry {
    std::string data;
    std::chrono::steady_clock::time_point stored_at;
    std::chrono::seconds ttl;
  };
  mutable std::shared_mutex entries_lock;
  std::map<CacheKey, Entry> entries;
  std::mutex refreshing_lock;
  std::set<CacheKey> refreshing;
  // Not owned: an installed clock must live until another one, or nullptr, replaces it. Atomic
  // because set_clock takes no lock while readers call now().
  std::atomic<const Clock*> clock{nullptr};

  std::chrono::steady_clock::time_point now() const {
    const Clock* installed = clock.load();
    return installed != nullptr ? installed->steady_now() : system_clock_source().steady_now();
  }
  // Needs entries_lock held exclusively. An existing entry is replaced whole, so its age starts
  // again from zero.
  void store(const CacheKey& key, std::string text) {
    const auto ttl = cache_ttl(key);
    entries.insert_or_assign(key, Entry{std::move(text), now(), ttl});
  }
};

ResponseCache::ResponseCache() : impl_(new Impl) {}
ResponseCache::~ResponseCache() { delete impl_; }

void ResponseCache::set_clock(const Clock* clock) { impl_->clock.store(clock); }

void ResponseCache::set_text(const CacheKey& key, std::string json_text) {
  {
    std::unique_lock lock(impl_->entries_lock);
    impl_->store(key, std::move(json_text));
  }
  log_debug(log_target, "[Cache] SET " + key.debug() + " (ttl: " + std::to_string(cache_ttl(key).count()) + "s)");
}

bool ResponseCache::set_text_for_session(const CacheKey& key, std::string json_text, std::uint64_t generation) {
  // A sign-out moves the generation before it clears the cache, and the move waits for this
  // store: it either lands before the clearing or not at all.
  return write_for_session(generation, [&] { set_text(key, std::move(json_text)); });
}

void ResponseCache::with_entry(const CacheKey& key, bool any_age,
                               const std::function<std::optional<std::string>(std::string_view, bool)>& visit) const {
  std::optional<std::string> error;
  bool found = false;
  bool stale = false;
  {
    std::shared_lock lock(impl_->entries_lock);
    const auto it = impl_->entries.find(key);
    if (it == impl_->entries.end()) return;
    // The comparison is strict: with a 60 s lifetime an entry aged exactly 60 s is still fresh,
    // one aged 61 s is stale.
    stale = impl_->now() - it->second.stored_at > it->second.ttl;
    if (stale && !any_age) return;
    // visit runs under the shared lock, so it must not call set_text, invalidate or clear_all on
    // this cache: they need the exclusive lock and would deadlock. In return, the text it is given
    // cannot change or vanish until it returns.
    error = visit(it->second.data, stale);
    found = !error;
  }
  if (any_age) {
    if (found) log_debug(log_target, "[Cache] GET_STALE " + key.debug() + " (stale: " + (stale ? "true" : "false") + ")");
    return;
  }
  if (found) {
    log_debug(log_target, "[Cache] HIT " + key.debug());
  } else {
    // Missing and stale entries have returned earlier, so reaching this branch means visit gave an
    // error text and the dereference holds.
    log_warn(log_target, "[Cache] Deserialize error for " + key.debug() + ": " + *error);
  }
}

void ResponseCache::invalidate(const CacheKey& key) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(impl_->entries_lock);
    removed = impl_->entries.erase(key);
  }
  if (removed != 0) log_debug(log_target, "[Cache] INVALIDATE " + key.debug());
}

void ResponseCache::clear_all() {
  std::size_t count = 0;
  {
    std::unique_lock lock(impl_->entries_lock);
    count = impl_->entries.size();
    impl_->entries.clear();
  }
  log_info(log_target, "[Cache] CLEAR all (" + std::to_string(count) + " entries)");
}

bool ResponseCache::begin_refresh(const CacheKey& key) {
  std::lock_guard lock(impl_->refreshing_lock);
  // insert tells whether the key was new, which makes testing and marking one step: two tasks
  // cannot both get true before end_refresh removes the mark.
  return impl_->refreshing.insert(key).second;
}

void ResponseCache::end_refresh(const CacheKey& key) {
  std::lock_guard lock(impl_->refreshing_lock);
  impl_->refreshing.erase(key);
}

std::size_t ResponseCache::size() const {
  std::shared_lock lock(impl_->entries_lock);
  return impl_->entries.size();
}

ResponseCache& response_cache() {
  static ResponseCache cache;
  return cache;
}

void start_cache_refresh(CacheKey key, std::uint64_t generation, std::function<TextResult<std::string>()> fetch,
                         std::function<void()> done) {
  Runtime::instance().spawn([key = std::move(key), generation, fetch = std::move(fetch), done = std::move(done)] {
    auto& cache = response_cache();
    // The task that finds the key marked leaves without end_refresh, because the mark belongs to
    // the task still fetching.
    if (!cache.begin_refresh(key)) {
      if (done) done();
      return;
    }
    auto fresh = fetch();
    if (fresh) {
      // The event carries the value as JSON; a generic object, so its keys are sorted.
      auto data = nlohmann::json::parse(*fresh, nullptr, false);
      // The store comes first in the condition, so the cache is updated before the event goes out,
      // and a store refused for an ended session emits nothing.
      if (cache.set_text_for_session(key, *fresh, generation) && !data.is_discarded()) {
        nlohmann::json payload{{"key", key.text()}, {"data", std::move(data)}};
        emit_global("cache_updated", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
    cache.end_refresh(key);
    if (done) done();
  });
}

}  // namespace pelio
