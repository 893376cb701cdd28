/*
 * Exercises the path from a sealed list of links to a cached OSS configuration. The fixture
 * installs a fake clock and test links, and a local server plays the hosts; fetch_oss_config then
 * opens the list, requests the links in batches of three, decodes the first good answer and stores
 * it with a time stamp. Tests check the request order, the five-minute cache, the error codes and
 * what the log may show. Tests without the fixture cover payload decoding, sealing and URL masking
 * on their own.
 */
#include "api/oss.h"

#include <algorithm>

#include <fstream>

#include <gtest/gtest.h>

#include "api/api_test_kit.h"

#include "api/hidden_settings.h"
#include "kit/answer_server.h"
#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "state/file.h"
#include "utils/aes_gcm.h"
#include "utils/base64.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;


// Builds the body a host is expected to serve: the JSON text as padded Base64.
std::string payload(std::string_view json) { return base64_encode(json); }

// The domain list must not be empty, because a fetched configuration without domains is refused.
const std::string kConfigJson = R"({"domain":["https://api.example.com"],"crisp_id":"c1"})";

// The members are built before SetUp runs, so the cache it clears is the one in the temporary data
// folder and tests start without a stored copy.
class OssFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    set_oss_clock(&clock_);
    ASSERT_TRUE(clear_oss_cache());
  }
  void TearDown() override {
    // Links and clock are overrides that outlast a test. The clock pointer in particular must be
    // reset before the fixture's own clock_ is destroyed.
    set_oss_links_for_tests(std::nullopt);
    set_oss_clock(nullptr);
  }
  // The links are really sealed, so a fetch in these tests also goes through decryption. A failed
  // assertion here leaves this helper only, not the calling test.
  void use_links(const std::vector<std::string>& links) {
    auto sealed = seal_oss_links(links, test::seal_key, test::seal_nonce);
    ASSERT_TRUE(sealed) << sealed.error();
    set_oss_links_for_tests(OssLinkSource{*sealed, test::seal_key, test::seal_nonce});
  }
  HttpClient client() { return build_oss_client().value(); }

  test::TempDataHome home_;
  test::FakeClock clock_;
  test::AnswerServer server_;
};

// The first three links form one batch, and its success means that /d is not requested at all. The
// line break after the payload of /c must be ignored for that link to win.
TEST_F(OssFetch, ThirdLinkWinsAfterTwo404sInTheFirstBatch) {
  server_.set("/a", {404, "no"});
  server_.set("/b", {404, "no"});
  server_.set("/c", {200, payload(kConfigJson) + "\r\n"});
  server_.set("/d", {200, payload(R"({"domain":["https://other.example.com"]})")});
  use_links({server_.url("/a"), server_.url("/b"), server_.url("/c"), server_.url("/d")});
  test::LogCapture logs;
  auto config = fetch_oss_config(client());
  ASSERT_TRUE(config) << config.error().message_text();
  EXPECT_EQ(config->domain, std::vector<std::string>{"https://api.example.com"});
  EXPECT_EQ(server_.requests("/d"), 0u);
  EXPECT_EQ(server_.last_user_agent("/c"), "Pelio/1.0");
  // The links themselves never reach the log: only their count and masked forms.
  EXPECT_TRUE(logs.contains(R"(Got 4 OSS links: ["http://127.0.0.1/...", )"));
  // The server's port is part of the full links but not of their masked forms, so finding it at
  // Info level or above would mean a link was logged unmasked.
  for (const auto& event : logs.events()) {
    if (event.level >= LogLevel::Info) {
      EXPECT_EQ(event.message.find(std::to_string(server_.port())), std::string::npos) << event.message;
    }
  }
  // Cached in the written form with an RFC 3339 time ending in +00:00.
  EXPECT_EQ(get_app_data_value("oss_config"), write_oss_config(*config));
  const auto stamp = get_app_data_value("oss_cache_time");
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->ends_with("+00:00")) << *stamp;
}

TEST_F(OssFetch, FourthLinkIsTriedInASecondBatch) {
  for (const char* path : {"/a", "/b", "/c"}) server_.set(path, {500, "down"});
  server_.set("/d", {200, payload(kConfigJson)});
  use_links({server_.url("/a"), server_.url("/b"), server_.url("/c"), server_.url("/d")});
  auto config = fetch_oss_config(client());
  ASSERT_TRUE(config);
  EXPECT_EQ(server_.requests("/d"), 1u);
  // The second batch starts only after every request of the first has ended.
  const auto events = server_.events();
  const auto start_d = std::find(events.begin(), events.end(), "start /d");
  // A missing end event fails as well: find then returns events.end(), which is not before
  // start_d.
  for (const char* end : {"end /a", "end /b", "end /c"}) {
    EXPECT_LT(std::find(events.begin(), events.end(), end), start_d) << end;
  }
}

// The limit is inclusive: an age of 300 seconds is still fresh and 301 is not. Using the cache
// must not renew its time stamp, or the age at the last fetch would be 1 second and no second
// request would follow.
TEST_F(OssFetch, CacheIsFreshAt300SecondsAndRefetchedAt301) {
  server_.set("/a", {200, payload(kConfigJson)});
  use_links({server_.url("/a")});
  ASSERT_TRUE(fetch_oss_config(client()));
  clock_.advance(300s);
  test::LogCapture logs;
  ASSERT_TRUE(fetch_oss_config(client()));
  EXPECT_EQ(server_.requests("/a"), 1u);
  EXPECT_TRUE(logs.contains("Using cached OSS config"));
  EXPECT_TRUE(logs.contains("Loaded OSS config from cache (300s old)"));
  clock_.advance(1s);
  ASSERT_TRUE(fetch_oss_config(client()));
  EXPECT_EQ(server_.requests("/a"), 2u);
  EXPECT_EQ(logs.count(LogLevel::Debug, "OSS cache expired (301s > 300s)"), 1u);
}

// Setting the clock back an hour makes the age -3600 seconds, which counts as fresh. Clearing
// leaves oss_config present but empty, and that state must not be logged as an expired copy.
TEST_F(OssFetch, CacheTimeInTheFutureIsFreshAndClearedCacheRefetchesSilently) {
  server_.set("/a", {200, payload(kConfigJson)});
  use_links({server_.url("/a")});
  ASSERT_TRUE(fetch_oss_config(client()));
  clock_.set(clock_.now() - 3600s);
  EXPECT_TRUE(load_cached_oss_config());
  ASSERT_TRUE(clear_oss_cache());
  EXPECT_EQ(get_app_data_value("oss_config"), "");
  test::LogCapture logs;
  ASSERT_TRUE(fetch_oss_config(client()));
  EXPECT_EQ(server_.requests("/a"), 2u);
  EXPECT_FALSE(logs.contains("OSS cache expired"));
}

TEST_F(OssFetch, AllLinksFailingIsE4007AndLeavesTheCacheAsItWas) {
  // These values cannot serve as a cached copy, since the stamp is not a time, so the fetch has to
  // go to the links. They also show that a failed fetch overwrites neither entry.
  ASSERT_TRUE(set_app_data_value("oss_config", "previous"));
  ASSERT_TRUE(set_app_data_value("oss_cache_time", "not a time"));
  server_.set("/plain", {200, kConfigJson});                                          // not Base64
  server_.set("/unpadded", {200, "eyJkb21haW4iOlsiYSJdfQ"});                          // {"domain":["a"]} unpadded
  server_.set("/empty-domains", {200, payload(R"({"domain":[]})")});                 // refused by the fetch
  server_.set("/bad-json", {200, payload(R"({"domain":["a"],"domain":["b"]})")});    // a key twice
  use_links({server_.url("/plain"), server_.url("/unpadded"), server_.url("/empty-domains"), server_.url("/bad-json"),
             server_.url("/missing")});
  auto config = fetch_oss_config(client());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().code(), "E4007");
  EXPECT_EQ(config.error().first(), "All OSS links failed");
  EXPECT_EQ(get_app_data_value("oss_config"), "previous");
  EXPECT_EQ(get_app_data_value("oss_cache_time"), "not a time");
}

// The rule against an empty domain list applies to downloads, not to a stored copy. The stamp must
// be at most 300 seconds older than the fake clock's starting time, or the copy would count as
// expired.
TEST_F(OssFetch, CachedCopyWithEmptyDomainListIsAccepted) {
  ASSERT_TRUE(set_app_data_value("oss_config", R"({"domain":[]})"));
  ASSERT_TRUE(set_app_data_value("oss_cache_time", "2025-01-31T08:15:00+00:00"));
  auto cached = load_cached_oss_config();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->domain.empty());
}

TEST_F(OssFetch, UnwritableApplicationDataStillReturnsTheConfigWithOneWarning) {
  server_.set("/a", {200, payload(kConfigJson)});
  use_links({server_.url("/a")});
  // The data folder's place is taken by a file, so nothing can be written under it.
  std::filesystem::remove_all(home_.data_home());
  std::ofstream(home_.data_home()) << "in the way";
  test::LogCapture logs;
  auto config = fetch_oss_config(client());
  ASSERT_TRUE(config) << config.error().message_text();
  // A successful fetch stores two entries, the configuration and its time, yet a failure to store
  // must give a single warning, and the caller still gets its configuration.
  std::size_t warnings = 0;
  for (const auto& event : logs.events()) {
    if (event.level == LogLevel::Warn && event.message.starts_with("Failed to cache OSS config: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

// Blank links are dropped, so this list comes out empty after it has been opened. The count is
// logged before the error is returned.
TEST_F(OssFetch, EmptyLinkListIsE5001AfterLoggingTheCount) {
  use_links({" ", ""});
  test::LogCapture logs;
  auto config = fetch_oss_config(client());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().code(), "E5001");
  EXPECT_EQ(config.error().message_text(), "No OSS links available");
  EXPECT_TRUE(logs.contains("Got 0 OSS links: []"));
}

// Pieces between commas are trimmed and empty ones dropped, so " url ,, " gives one link. No
// sealed list is installed here.
TEST_F(OssFetch, PlainLinksFromTheEnvironmentReplaceTheSealedList) {
  server_.set("/env", {200, payload(kConfigJson)});
  test::ScopedEnv env("PELIO_OSS_LINKS", " " + server_.url("/env") + " ,, ");
  auto links = decode_oss_links();
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, std::vector<std::string>{server_.url("/env")});
  EXPECT_TRUE(fetch_oss_config(client()));
}

TEST_F(OssFetch, GetOssConfigAnswersTheWrittenFormOrEOssFetch) {
  server_.set("/a", {200, payload(kConfigJson)});
  use_links({server_.url("/a")});
  auto text = get_oss_config_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"domain":["https://api.example.com"],"version":null,"download":null,"notes":null,)"
                   R"("crisp_id":"c1","api_path":"api/v1","app_name_note":null,"invite_code":null,)"
                   R"("cust_domain":null,"ui_control":null})");
  // Without this the copy stored by the first call would answer, and the failing link would not be
  // tried.
  ASSERT_TRUE(clear_oss_cache());
  use_links({server_.url("/missing")});
  test::LogCapture logs;
  auto failed = get_oss_config_text();
  ASSERT_FALSE(failed);
  // The caller sees one fixed code and text for a failed fetch, not the E4007 of the fetch itself;
  // the cause goes to the log.
  EXPECT_EQ(failed.error().code(), "E3003");
  EXPECT_EQ(failed.error().message_text(), "E_OSS_FETCH");
  EXPECT_TRUE(logs.contains("OSS config fetch failed: "));
}

// White space around the payload is ignored, Unicode kinds included, but the Base64 inside must be
// exact and padded, and the bytes must be UTF-8 text holding a configuration with at least one
// domain.
TEST(OssPayload, DecodeTable) {
  const std::string good = base64_encode(kConfigJson);
  EXPECT_TRUE(decode_oss_payload(good));
  EXPECT_TRUE(decode_oss_payload("\n\t " + good + "\r\n"));
  EXPECT_TRUE(decode_oss_payload("\u3000" + good + "\u00a0"));  // Unicode white space around it
  EXPECT_FALSE(decode_oss_payload(kConfigJson));
  // The JSON is 54 bytes, a multiple of three, so its Base64 has no padding to remove. The added
  // space makes 55 bytes and two padding signs, and it is still valid JSON, so the missing padding
  // is the reason for the refusal.
  std::string unpadded = base64_encode(kConfigJson + " ");
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, good);
  EXPECT_FALSE(decode_oss_payload(unpadded));
  EXPECT_FALSE(decode_oss_payload(good.substr(0, 4) + "\n" + good.substr(4)));  // a line break inside
  EXPECT_FALSE(decode_oss_payload(base64_encode(R"({"domain":[]})")));
  EXPECT_FALSE(decode_oss_payload(base64_encode("\xff\xfe")));
  // Before two padding signs only the top two bits of the last character count. R is 010001, so
  // its low four bits are not zero; Q, 010000, would be the accepted spelling.
  EXPECT_FALSE(decode_oss_payload("eyJkb21haW4iOlsiYSJdfR=="));  // non-zero trailing bits
  EXPECT_FALSE(decode_oss_payload(""));
}

TEST(OssLinks, SealOpenAndEveryRefusal) {
  const std::vector<std::string> links{"https://a.example/x", "https://b.example/y"};
  auto sealed = seal_oss_links(links, test::seal_key, test::seal_nonce);
  ASSERT_TRUE(sealed);
  // A fresh seal of other links with the same key and nonce gives another text.
  EXPECT_NE(*sealed, seal_oss_links({"https://c.example/z"}, test::seal_key, test::seal_nonce).value());
  EXPECT_EQ(open_oss_links(*sealed, test::seal_key, test::seal_nonce).value(), links);
  // Blank entries and outer spaces vanish on the way through, so this list opens to the same two
  // links as the tidy one.
  auto padded = seal_oss_links({" https://a.example/x ", "", "  ", "https://b.example/y"}, test::seal_key, test::seal_nonce);
  EXPECT_EQ(open_oss_links(*padded, test::seal_key, test::seal_nonce).value(), links);

  // The refusals share the code E5001, and the start of the message tells which step failed. An
  // unexpected success returns an empty string, so the prefix check fails too.
  const auto error = [](Result<std::vector<std::string>> result) {
    EXPECT_FALSE(result);
    if (result) return std::string{};
    EXPECT_EQ(result.error().code(), "E5001");
    return result.error().message_text();
  };
  // AES-256 needs a 32-byte key, so 16 bytes fail before any decryption.
  EXPECT_TRUE(error(open_oss_links(*sealed, test::seal_key.substr(0, 16), test::seal_nonce)).starts_with("Failed to create cipher: "));
  EXPECT_TRUE(error(open_oss_links("!!!!", test::seal_key, test::seal_nonce)).starts_with("Failed to decode base64: "));
  // Five bytes are fewer than the 16-byte tag that GCM appends.
  EXPECT_TRUE(error(open_oss_links(base64_encode("short"), test::seal_key, test::seal_nonce)).starts_with("Decryption failed: "));
  std::string tampered = base64_decode(*sealed).value();
  // Flipping a single bit is enough for the tag check to fail.
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  EXPECT_TRUE(error(open_oss_links(base64_encode(tampered), test::seal_key, test::seal_nonce)).starts_with("Decryption failed: "));
  // This nonce has the usual 12 bytes, so the refusal comes from the tag check and not from a
  // wrong length.
  EXPECT_TRUE(error(open_oss_links(*sealed, test::seal_key, "other-nonce!")).starts_with("Decryption failed: "));
  // These two bytes are sealed correctly, so decryption succeeds. 0xc3 opens a two-byte character
  // and 0x28 cannot continue it, which leaves the refusal to the UTF-8 check.
  auto not_utf8 = base64_encode(aes256gcm_seal(test::seal_key, test::seal_nonce, "\xc3\x28").value());
  EXPECT_TRUE(error(open_oss_links(not_utf8, test::seal_key, test::seal_nonce)).starts_with("Invalid UTF-8 after decryption: "));
}

// Opens the list compiled into the build, so it passes only when the build was configured with
// links on 127.0.0.1.
TEST(OssLinks, BuildSettingListOpens) {
  auto links = open_oss_links(hidden_oss_links_sealed(), hidden_oss_links_key(), hidden_oss_links_nonce());
  ASSERT_TRUE(links) << links.error().message_text();
  EXPECT_FALSE(links->empty());
  for (const auto& link : *links) EXPECT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
}

// Scheme and host survive, while port, path, query and fragment are dropped. In these rows the
// label before the last, or a lone label, is shortened once it has more than six characters:
// abcdefg becomes abc***efg and abcdef stays. IP addresses are kept whole, and host names are
// shown in lower case and in their ASCII form. Text that is not a URL keeps five characters at
// either end, but ten or fewer stay as they are.
TEST(MaskUrlForLog, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://abcdef/x", "https://abcdef/..."},
      {"https://abcdefghi:8443/x?q#f", "https://abc***ghi/..."},
      {"https://x.abcdefg.yz/a", "https://x.abc***efg.yz/..."},
      {"https://x.y.abcdefgh.yz", "https://x.y.abc***fgh.yz/..."},
      {"https://x.abc.yz", "https://x.abc.yz/..."},
      {"http://10.20.30.40:9000/p", "http://10.20.30.40/..."},
      {"https://API.Example.COM/api/v1", "https://api.exa***ple.com/..."},
      {"https://bücher.example/", "https://xn-***kva.example/..."},
      {"http://[::1]:8080/", "http://[::1]/..."},
      {"mailto:someone", "mailto://unk***own/..."},
      {"abcdefghijklmnop", "abcde...lmnop"},
      {"abcdefghij", "abcdefghij"},
      {"", ""},
  };
  for (const auto& [input, masked] : cases) EXPECT_EQ(mask_url_for_log(input), masked) << input;
  // A cut inside a character moves to a character boundary; the result stays valid text.
  const auto cut = mask_url_for_log("ééééééééé");
  EXPECT_EQ(cut, "éé...éé");
}

}  // namespace
}  // namespace pelio
