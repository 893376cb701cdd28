// The response cache: lifetimes on the monotonic clock, reads with and without the stale flag,
// one background refresh per key and its event.

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/response_cache.h"
#include "api/session_generation.h"
#include "kit/event_recorder.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

// Checks the response cache at two levels: a private cache on a fake clock for lifetimes,
// unreadable entries and key forms, and the shared cache for background refreshes run on the real
// runtime. Entries are stored as text and turned into values by a reader passed with each read.
// This reader returns the text untouched, so a test can compare exactly what was stored, while the
// numeric one can refuse it.
TextResult<std::string> read_text(std::string_view text) { return std::string(text); }
// Parsing without exceptions turns malformed text into a discarded value, which is no integer
// either, so bad JSON and a wrong type both end in the same error.
TextResult<int> read_number(std::string_view text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_number_integer()) return std::unexpected(std::string("invalid type, expected i32"));
  return value.get<int>();
}

class ResponseCacheTest : public ::testing::Test {
 protected:
  // Time moves only when a test advances this clock, which makes ages exact to the millisecond.
  void SetUp() override { cache.set_clock(&clock); }
  ResponseCache cache;
  test::FakeClock clock;
};

TEST_F(ResponseCacheTest, EntriesAreFreshUpToTheirLifetimeAndServedStaleAfterwards) {
  struct Case {
    CacheKey key;
    std::chrono::milliseconds age;
    bool fresh;
  };
  // The limit itself still counts as fresh: user info passes at 60,000 ms and fails at 60,001.
  // Notices and the traffic log get 300 seconds, custom keys 60.
  const std::vector<Case> cases{
      {CacheKey::user_info(), std::chrono::seconds(60), true},
      {CacheKey::user_info(), std::chrono::milliseconds(60001), false},
      {CacheKey::plans(), std::chrono::milliseconds(60001), false},
      {CacheKey::notices(), std::chrono::seconds(300), true},
      {CacheKey::traffic_log(), std::chrono::milliseconds(300001), false},
      {CacheKey::custom("x"), std::chrono::seconds(61), false},
  };
  for (const auto& c : cases) {
    // The clock is never reset between rows, so age must count from this call. Notices are stored
    // after 180,002 ms have already passed and are still fresh 300 seconds later.
    cache.set_text(c.key, "\"v\"");
    clock.advance(c.age);
    EXPECT_EQ(cache.get<std::string>(c.key, read_text).has_value(), c.fresh) << c.key.debug();
    // The plain read above withholds a stale entry but must not remove it, because this read still
    // has to return it, with the flag set to true.
    const auto any = cache.get_with_status<std::string>(c.key, read_text);
    ASSERT_TRUE(any) << c.key.debug();
    EXPECT_EQ(any->second, !c.fresh) << c.key.debug();
  }
}

TEST_F(ResponseCacheTest, UnreadableEntriesAreMissesAndStay) {
  test::LogCapture logs;
  cache.set_text(CacheKey::orders(), "\"text\"");
  EXPECT_FALSE(cache.get<int>(CacheKey::orders(), read_number));
  EXPECT_EQ(logs.count(LogLevel::Warn, "[Cache] Deserialize error for Orders: invalid type, expected i32"), 1u);
  EXPECT_FALSE(cache.get_with_status<int>(CacheKey::orders(), read_number));
  // A reader's refusal is a miss, not an eviction; the entry stays until it is overwritten, as the
  // next line does.
  EXPECT_EQ(cache.size(), 1u);
  cache.set_text(CacheKey::orders(), "5");
  EXPECT_EQ(cache.get<int>(CacheKey::orders(), read_number), 5);
}

TEST_F(ResponseCacheTest, KeysHaveTheirTextsAndLogForms) {
  test::LogCapture logs;
  // Invalidating a key that holds nothing logs nothing, whereas clearing reports its count even at
  // zero.
  cache.invalidate(CacheKey::plans());
  cache.clear_all();
  EXPECT_EQ(logs.count(LogLevel::Info, "[Cache] CLEAR all (0 entries)"), 1u);
  EXPECT_FALSE(logs.contains("INVALIDATE"));
  cache.set_text(CacheKey::custom("a\"b"), "1");
  EXPECT_EQ(logs.count(LogLevel::Debug, "[Cache] SET Custom(\"a\\\"b\") (ttl: 60s)"), 1u);
  cache.set_text(CacheKey::payment_methods(), "[]");
  EXPECT_EQ(logs.count(LogLevel::Debug, "[Cache] SET PaymentMethods (ttl: 300s)"), 1u);
  cache.invalidate(CacheKey::payment_methods());
  EXPECT_EQ(logs.count(LogLevel::Debug, "[Cache] INVALIDATE PaymentMethods"), 1u);
  // Keys have two spellings: the log form PaymentMethods and this text form, which is also what
  // the cache_updated event carries as its key.
  EXPECT_EQ(CacheKey::payment_methods().text(), "payment_methods");
  EXPECT_EQ(CacheKey::invite_info().text(), "invite_info");
  EXPECT_EQ(CacheKey::custom("x"), CacheKey::custom("x"));
  EXPECT_NE(CacheKey::custom("x"), CacheKey::custom("y"));
  // Claiming a refresh needs no stored entry. The claim is exclusive until end_refresh gives the
  // key back.
  EXPECT_TRUE(cache.begin_refresh(CacheKey::plans()));
  EXPECT_FALSE(cache.begin_refresh(CacheKey::plans()));
  cache.end_refresh(CacheKey::plans());
  EXPECT_TRUE(cache.begin_refresh(CacheKey::plans()));
}

// Works on the shared cache, since start_cache_refresh takes no cache of its own. Promises rather
// than sleeps fix the order: the first fetch is held open while two more refreshes are requested,
// then released.
TEST(ResponseCacheRefresh, OneRefreshFetchesPerKeyAndTellsThePages) {
  test::EventRecorder events;
  auto& cache = response_cache();
  cache.set_text(CacheKey::plans(), "[]");
  std::atomic<int> fetches{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto generation = current_session_generation();
  // Three commands meet the same stale entry while the first refresh is still fetching.
  std::promise<void> first_started;
  start_cache_refresh(CacheKey::plans(), generation, [&] {
    ++fetches;
    first_started.set_value();
    released.wait();
    return TextResult<std::string>(R"([{"z":1,"a":2}])");
  });
  // Once the fetch has started, its claim on the key is certain to be held, so the next two calls
  // really do meet a refresh in progress.
  first_started.get_future().wait();
  for (int i = 0; i < 2; ++i) {
    std::promise<void> done;
    start_cache_refresh(CacheKey::plans(), generation, [&] {
      ++fetches;
      return TextResult<std::string>("[]");
    }, [&done] { done.set_value(); });
    // The completion callback runs even when the refresh is turned away, so the wait ends. It also
    // keeps the local promise alive until the callback has used it.
    done.get_future().wait();
  }
  release.set_value();
  const auto event = events.wait_for("cache_updated");
  ASSERT_TRUE(event);
  ASSERT_TRUE(Runtime::instance().wait_idle());
  EXPECT_EQ(fetches.load(), 1);
  // The event's JSON comes out with sorted keys, a before z, while the cache keeps the panel's
  // text in its original order.
  EXPECT_EQ(event->payload, R"({"data":[{"a":2,"z":1}],"key":"plans"})");
  EXPECT_EQ(cache.get<std::string>(CacheKey::plans(), read_text), R"([{"z":1,"a":2}])");

  // A failed fetch stores nothing, sends nothing and frees the key.
  std::promise<void> failed;
  start_cache_refresh(CacheKey::plans(), generation, [] { return TextResult<std::string>(std::unexpected("down")); },
                      [&failed] { failed.set_value(); });
  failed.get_future().wait();
  EXPECT_EQ(events.count("cache_updated"), 1u);
  // A successful claim proves that the failed refresh had released the key by the time its
  // callback ran. It is given back at once because the cache is shared.
  EXPECT_TRUE(cache.begin_refresh(CacheKey::plans()));
  cache.end_refresh(CacheKey::plans());
}

}  // namespace
}  // namespace pelio
