/*
 * Checks country lookup in MMDB files: how records decode, when a database is loaded, what is
 * logged, and which file the search picks. Tests that need a working database build a small one
 * with mmdb::Writer, write it to a temporary folder and, as a rule, hand its path to a GeoipReader
 * through a finder callback. The reader asks the finder at each open_database call, or at the
 * lookup of a valid address while it holds no database. The search tests instead go through
 * process-wide state, namely the application handle and an environment variable, which their
 * fixture sets around each test.
 */
#include "geoip/geoip.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>

#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "mmdb_writer.h"
#include "utils/app_handle.h"
#include "utils/runtime.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// The temporary stream is closed at the end of its statement, so the content is written out when
// the path is returned and a reader opens it. An existing file is replaced.
fs::path write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

struct Line {
  LogLevel level;
  std::string message;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << log_level_name(line.level) << " " << line.message;
}

// The GeoIP lines logged so far (every line the reader writes has its target).
std::vector<Line> lines(const LogCapture& log) {
  std::vector<Line> out;
  for (const auto& event : log.events()) {
    // A line with another target fails the test but is still collected, so the caller's comparison
    // shows it too.
    EXPECT_EQ(event.target, "pelio_lib::utils::geoip") << event.message;
    out.push_back({event.level, event.message});
  }
  return out;
}
using mmdb::Array;
using mmdb::Map;
using mmdb::Value;

// A database of one network mapped to one record. `share`: repeated parts of the record are
// written as pointers to their first copy.
std::string database(std::string type, int ip_version, std::string_view network, const Value& record,
                     bool share = false) {
  mmdb::Metadata metadata;
  metadata.database_type = std::move(type);
  metadata.ip_version = ip_version;
  mmdb::Writer writer(metadata);
  writer.share_repeated_values(share);
  EXPECT_TRUE(writer.insert(network, record)) << network;
  return writer.serialize();
}

// The finder holds its own copy of the path and does not look whether the file exists, which lets
// a test hand the reader a missing one.
GeoipReader::Finder fixed(fs::path path) {
  return [path] { return std::optional<fs::path>(path); };
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// One record and the country a lookup must give for it. An empty expected value means that the
// database opens but the address yields no country, not that loading fails.
struct DecodeCase {
  const char* what;
  const char* type;
  int ip_version;
  const char* network;
  Value record;
  const char* address;
  std::optional<std::string> expected;
};

TEST(GeoipDecode, RecordsByDatabaseType) {
  // The database type picks the decoder. A sing-geoip text is trimmed, must have two letters and
  // is upper-cased, so usa gives nothing. A Meta-geoip0 list passes over private and takes cn, or
  // reads two numbers as letter bytes: 99 and 110 are c and n, while 49 is the digit 1 and spoils
  // the pair. Its map takes a text from country before country_code. The GeoIP2 rows read
  // country.iso_code, upper-cased but not trimmed, so a leading space stays; a repeated country
  // key gives nothing.
  const DecodeCase cases[] = {
      {"sing text, trimmed", "sing-geoip", 4, "10.0.0.0/8", Value(" cn "), "10.1.2.3", "CN"},
      {"sing text, Unicode spaces trimmed", "sing-geoip", 4, "10.0.0.0/8", Value("\u3000jp\u00A0"), "10.1.2.3", "JP"},
      {"sing text of three letters", "sing-geoip", 4, "10.0.0.0/8", Value("usa"), "10.1.2.3", std::nullopt},
      {"meta list of texts", "Meta-geoip0", 4, "10.0.0.0/8", Value(Array{"private", "cn"}), "10.1.2.3", "CN"},
      {"meta list of two letter bytes", "Meta-geoip0", 4, "10.0.0.0/8", Value(Array{mmdb::Uint16{99}, mmdb::Uint16{110}}),
       "10.1.2.3", "CN"},
      {"meta list of a non-letter byte", "Meta-geoip0", 4, "10.0.0.0/8", Value(Array{mmdb::Uint16{99}, mmdb::Uint16{49}}),
       "10.1.2.3", std::nullopt},
      {"meta list of three letter bytes", "Meta-geoip0", 4, "10.0.0.0/8",
       Value(Array{mmdb::Uint16{99}, mmdb::Uint16{110}, mmdb::Uint16{110}}), "10.1.2.3", std::nullopt},
      {"meta mixed list: the text wins", "Meta-geoip0", 4, "10.0.0.0/8", Value(Array{mmdb::Uint32{7}, " de "}),
       "10.1.2.3", "DE"},
      {"meta map country_code", "Meta-geoip0", 4, "10.0.0.0/8", Value(Map{{"country_code", "jp"}}), "10.1.2.3", "JP"},
      {"meta map prefers country", "Meta-geoip0", 4, "10.0.0.0/8",
       Value(Map{{"code", "fr"}, {"country_code", "jp"}, {"country", "de"}}), "10.1.2.3", "DE"},
      {"meta map of a map with iso_code", "Meta-geoip0", 4, "10.0.0.0/8",
       Value(Map{{"country", Map{{"iso_code", "jp"}}}}), "10.1.2.3", std::nullopt},
      {"meta number", "Meta-geoip0", 4, "10.0.0.0/8", Value(mmdb::Uint32{99}), "10.1.2.3", std::nullopt},
      {"type compared exactly", "meta-geoip0", 4, "10.0.0.0/8", Value(" cn "), "10.1.2.3", std::nullopt},
      {"geoip2 iso_code upper-cased", "GeoIP2-Country", 4, "10.0.0.0/8",
       Value(Map{{"continent", Map{{"code", "EU"}}}, {"country", Map{{"geoname_id", mmdb::Uint32{2921044}}, {"iso_code", "de"}}}}),
       "10.1.2.3", "DE"},
      {"geoip2 iso_code not trimmed", "GeoIP2-Country", 4, "10.0.0.0/8", Value(Map{{"country", Map{{"iso_code", " de"}}}}),
       "10.1.2.3", " DE"},
      {"geoip2 without country", "GeoIP2-Country", 4, "10.0.0.0/8", Value(Map{{"continent", Map{{"code", "EU"}}}}),
       "10.1.2.3", std::nullopt},
      {"geoip2 without iso_code", "GeoIP2-Country", 4, "10.0.0.0/8", Value(Map{{"country", Map{{"geoname_id", mmdb::Uint32{1}}}}}),
       "10.1.2.3", std::nullopt},
      {"geoip2 country twice", "GeoIP2-Country", 4, "10.0.0.0/8",
       Value(Map{{"country", Map{{"iso_code", "de"}}}, {"country", Map{{"iso_code", "fr"}}}}), "10.1.2.3", std::nullopt},
      {"geoip2 country not a map", "GeoIP2-Country", 4, "10.0.0.0/8", Value(Map{{"country", "de"}}), "10.1.2.3",
       std::nullopt},
      {"geoip2 iso_code not a text", "GeoIP2-Country", 4, "10.0.0.0/8", Value(Map{{"country", Map{{"iso_code", mmdb::Uint16{1}}}}}),
       "10.1.2.3", std::nullopt},
      {"geoip2 with repeated parts",
       "GeoIP2-Country", 4, "10.0.0.0/8",
       Value(Map{{"registered_country", Map{{"iso_code", "de"}, {"names", Map{{"en", "Germany"}}}}},
                 {"represented_country", Map{{"names", Map{{"en", "Germany"}}}}},
                 {"country", Map{{"iso_code", "de"}, {"names", Map{{"en", "Germany"}}}}}}),
       "10.1.2.3", "DE"},
      {"meta list with repeated texts", "Meta-geoip0", 4, "10.0.0.0/8", Value(Array{"private", "private", " jp"}),
       "10.1.2.3", "JP"},
      {"geoip2 reads no flat text", "GeoIP2-Country", 4, "10.0.0.0/8", Value(" cn "), "10.1.2.3", std::nullopt},
      {"geoip2 reads no flat country_code", "country ipvAll", 4, "10.0.0.0/8", Value(Map{{"country_code", "US"}}),
       "10.1.2.3", std::nullopt},
      {"address outside every network", "sing-geoip", 4, "10.0.0.0/8", Value("cn"), "11.0.0.1", std::nullopt},
      {"IPv6 address in an IPv4 database", "sing-geoip", 4, "10.0.0.0/8", Value("cn"), "2001:db8::1", std::nullopt},
      {"IPv6 database, IPv6 address", "GeoIP2-Country", 6, "2001:db8::/32", Value(Map{{"country", Map{{"iso_code", "nl"}}}}),
       "2001:db8::42", "NL"},
      {"IPv6 database, IPv4 address", "GeoIP2-Country", 6, "10.0.0.0/8", Value(Map{{"country", Map{{"iso_code", "nl"}}}}),
       "10.9.9.9", "NL"},
  };
  TempDir dir;
  int n = 0;
  // The second pass stores repeated parts, such as the names map in the registered_country row, as
  // pointers, so the decoder must follow them to the same answer.
  for (const bool share : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (share ? ", with pointers" : ""));
      const auto path =
          write_file(dir.path() / ("db" + std::to_string(n++) + ".mmdb"), database(c.type, c.ip_version, c.network, c.record, share));
      GeoipReader reader(fixed(path));
      ASSERT_EQ(reader.open_database(), TextResult<bool>(true));
      // The capture starts after the open, so the lines of loading are left out and the check
      // below covers the lookups alone.
      LogCapture log;
      EXPECT_EQ(reader.lookup_country(c.address), c.expected);
      EXPECT_EQ(reader.lookup_country(c.address), c.expected);  // answered again from the decoded record
      EXPECT_TRUE(log.events().empty());  // answering from a held database logs nothing
    }
  }
}

// The text must parse as a bare address before the reader looks for a database. A space, a port,
// brackets, a zone such as %1, a missing part, a leading zero as in 08 or a part above 255 each
// rule it out.
TEST(GeoipLookup, TextThatIsNoExactAddressGivesNothingAndLoadsNothing) {
  std::atomic<int> searches{0};
  GeoipReader reader([&] {
    ++searches;
    return std::optional<fs::path>();
  });
  LogCapture log;
  for (const char* text : {"8.8.8.8 ", " 8.8.8.8", "8.8.8.8:53", "[2001:db8::1]", "fe80::1%1", "example.com", "",
                           "8.8.8", "08.8.8.8", "256.1.1.1"}) {
    EXPECT_EQ(reader.lookup_country(text), std::nullopt) << text;
  }
  EXPECT_EQ(searches.load(), 0);
  EXPECT_TRUE(log.events().empty());
}

// A failed load is not remembered: the second lookup tries again and logs the same pair, so a
// missing database costs a search and two lines for each lookup.
TEST(GeoipLookup, LazyLoadWithNoDatabaseLogsBothLinesOnEveryLookup) {
  GeoipReader reader([] { return std::optional<fs::path>(); });
  LogCapture log;
  EXPECT_EQ(reader.lookup_country("8.8.8.8"), std::nullopt);
  EXPECT_EQ(reader.lookup_country("2001:db8::1"), std::nullopt);
  const Line lazy{LogLevel::Info, "[GeoIP] Lazy loading database for IP lookup"};
  const Line missing{LogLevel::Warn, "[GeoIP] Database not found during lazy load"};
  EXPECT_EQ(lines(log), (std::vector<Line>{lazy, missing, lazy, missing}));
  EXPECT_FALSE(reader.has_database());
}

TEST(GeoipLookup, LazyLoadOpensOnceThenAnswersQuietly) {
  TempDir dir;
  const auto path = write_file(dir.path() / "geoip.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("cn")));
  GeoipReader reader(fixed(path));
  LogCapture log;
  EXPECT_EQ(reader.lookup_country("10.0.0.1"), "CN");
  EXPECT_EQ(lines(log), (std::vector<Line>{
                           {LogLevel::Info, "[GeoIP] Lazy loading database for IP lookup"},
                           {LogLevel::Info, "[GeoIP] Loaded database from " + quoted(path) + ", type: sing-geoip"},
                           {LogLevel::Info, "[GeoIP] Database loaded successfully"},
                       }));
  log.clear();
  EXPECT_EQ(reader.lookup_country("10.0.0.2"), "CN");
  EXPECT_TRUE(log.events().empty());
}

TEST(GeoipLookup, LazyLoadFailuresAreLoggedAndGiveNothing) {
  TempDir dir;
  const auto folder = dir.path() / "folder.metadb";
  fs::create_directories(folder);
  const auto garbage = write_file(dir.path() / "garbage.metadb", "this is no database at all");
  const auto vanished = dir.path() / "vanished.metadb";

  // The two failures come from different stages. A folder exists but cannot be read as a file, so
  // it fails at reading; the text file is read but does not parse as a database, so it fails at
  // opening.
  const std::pair<fs::path, std::string> unusable[] = {
      {folder, "[GeoIP] Failed to load database: Failed to read GeoIP database: "},
      {garbage, "[GeoIP] Failed to load database: Failed to open GeoIP database: "},
  };
  for (const auto& [path, prefix] : unusable) {
    GeoipReader reader(fixed(path));
    LogCapture log;
    EXPECT_EQ(reader.lookup_country("10.0.0.1"), std::nullopt);
    const auto logged = lines(log);
    ASSERT_EQ(logged.size(), 2u) << path;
    EXPECT_EQ(logged[1].level, LogLevel::Error);
    EXPECT_TRUE(logged[1].message.starts_with(prefix)) << logged[1];
    EXPECT_GT(logged[1].message.size(), prefix.size()) << "the reason follows the prefix";
  }
  {
    // A path that does not exist counts as not found rather than as an error: the reader logs a
    // Debug line with the path and then the same Warn line as when the finder returns nothing.
    GeoipReader reader(fixed(vanished));
    LogCapture log;
    EXPECT_EQ(reader.lookup_country("10.0.0.1"), std::nullopt);
    EXPECT_EQ(lines(log), (std::vector<Line>{
                              {LogLevel::Info, "[GeoIP] Lazy loading database for IP lookup"},
                              {LogLevel::Debug, "[GeoIP] Database not found at " + quoted(vanished)},
                              {LogLevel::Warn, "[GeoIP] Database not found during lazy load"},
                          }));
  }
}

TEST(GeoipOpen, EveryOpenReplacesTheDatabaseAndAFailedOneKeepsIt) {
  TempDir dir;
  const auto first = write_file(dir.path() / "a.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("cn")));
  const auto second = write_file(dir.path() / "b.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("us")));
  const auto garbage = write_file(dir.path() / "c.metadb", std::string(4096, 'x'));
  fs::path current = first;
  GeoipReader reader([&] { return std::optional<fs::path>(current); });

  EXPECT_EQ(reader.open_database(), TextResult<bool>(true));
  EXPECT_EQ(reader.lookup_country("10.0.0.1"), "CN");
  current = second;
  EXPECT_EQ(reader.open_database(), TextResult<bool>(true));
  EXPECT_EQ(reader.lookup_country("10.0.0.1"), "US");
  current = garbage;
  const auto failed = reader.open_database();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to open GeoIP database: ")) << failed.error();
  EXPECT_EQ(reader.lookup_country("10.0.0.1"), "US");
}

// Four threads look up one address while the main thread swaps the database 20 times. Each lookup
// must see one complete database, either the old or the new one, and never a moment with none.
TEST(GeoipOpen, LookupsRunWhileTheDatabaseIsReplaced) {
  TempDir dir;
  const auto cn = write_file(dir.path() / "cn.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("cn")));
  const auto us = write_file(dir.path() / "us.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("us")));
  std::atomic<int> opens{0};
  // The counter alternates the files: the open before the threads start is number 0 and gives cn,
  // number 1 gives us, and so on, so each open really changes the answer.
  GeoipReader reader([&] { return std::optional<fs::path>(opens++ % 2 == 0 ? cn : us); });
  ASSERT_EQ(reader.open_database(), TextResult<bool>(true));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto code = reader.lookup_country("10.1.1.1");
        if (code != "CN" && code != "US") ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(reader.open_database(), TextResult<bool>(true));
  stop = true;
  // The threads use these locals by reference, so they are joined before the locals go and before
  // bad is read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The search: the shipped file first (only once the application handle is set), then the data
// folder's mihomo folder and geoip_app.metadb; never geoip.metadb directly in the data folder. The
// test program has no shipped file beside it, so the development fallback (PELIO_SOURCE_DIR)
// stands for the shipped one.
class GeoipSearch : public ::testing::Test {
 protected:
  // The application handle is process-wide, so it is cleared before the test as well as after it,
  // whichever test ran before.
  void SetUp() override { set_global_app_handle(nullptr); }
  void TearDown() override { set_global_app_handle(nullptr); }
  test::TempDataHome home_;
  TempDir source_;
  // Takes its value from source_, so it must stay declared after it: members are initialized in
  // declaration order.
  test::ScopedEnv source_env_{"PELIO_SOURCE_DIR", source_.path().string()};
};

TEST_F(GeoipSearch, BeforeTheHandleIsSetOnlyTheFallbackFolderIsSearched) {
  write_file(source_.path() / "resources" / "geoip.metadb", "x");
  const auto fallback = home_.data_home() / "Pelio";
  // Neither file exists yet: candidates from the data folder are listed by path alone, and
  // find_geoip_database is what checks for existence.
  EXPECT_EQ(geoip_candidates(),
            (std::vector<fs::path>{fallback / "mihomo" / "geoip.metadb", fallback / "geoip_app.metadb"}));
  EXPECT_EQ(find_geoip_database(), std::nullopt);
  write_file(fallback / "geoip_app.metadb", "x");
  EXPECT_EQ(find_geoip_database(), fallback / "geoip_app.metadb");
}

TEST_F(GeoipSearch, WithTheHandleTheShippedFileComesFirstThenTheDataFolder) {
  set_global_app_handle(std::make_shared<AppHandle>());
  const auto data = home_.data_home() / "com.tesk.Pelio";
  // The handle is set but the shipped file has not been written, so it is left out of the list;
  // unlike the data folder's candidates, it appears only once it exists. The files are then added
  // from lowest to highest rank, so each find must move to the newest one.
  EXPECT_EQ(geoip_candidates(), (std::vector<fs::path>{data / "mihomo" / "geoip.metadb", data / "geoip_app.metadb"}));

  // The core's own copy directly in the data folder is not a candidate.
  write_file(data / "geoip.metadb", "x");
  EXPECT_EQ(find_geoip_database(), std::nullopt);
  write_file(data / "geoip_app.metadb", "x");
  EXPECT_EQ(find_geoip_database(), data / "geoip_app.metadb");
  write_file(data / "mihomo" / "geoip.metadb", "x");
  EXPECT_EQ(find_geoip_database(), data / "mihomo" / "geoip.metadb");
  const auto shipped = write_file(source_.path() / "resources" / "geoip.metadb", "x");
  EXPECT_EQ(geoip_candidates().front(), shipped);
  EXPECT_EQ(find_geoip_database(), shipped);
}

// The database can be reached through the link, yet it is passed over, and the search goes on to
// the next candidate instead of ending there.
TEST_F(GeoipSearch, ACoreFolderThatIsALinkIsNotReadFrom) {
  set_global_app_handle(std::make_shared<AppHandle>());
  const auto data = home_.data_home() / "com.tesk.Pelio";
  const auto elsewhere = home_.data_home() / "planted";
  write_file(elsewhere / "geoip.metadb", "x");
  fs::create_directories(data);
  fs::create_directory_symlink(elsewhere, data / "mihomo");
  EXPECT_EQ(find_geoip_database(), std::nullopt);
  write_file(data / "geoip_app.metadb", "x");
  EXPECT_EQ(find_geoip_database(), data / "geoip_app.metadb");
}

TEST_F(GeoipSearch, StartupTaskLogsItsOutcome) {
  {
    LogCapture log;
    init_geoip_task();
    // The startup task runs on the shared runtime, so the log is complete only after it goes idle;
    // reading earlier could miss the outcome.
    ASSERT_TRUE(Runtime::instance().wait_idle());
    EXPECT_EQ(lines(log), (std::vector<Line>{{LogLevel::Error, "GeoIP database missing"}}));
  }
  write_file(home_.data_home() / "Pelio/mihomo/geoip.metadb", database("sing-geoip", 4, "10.0.0.0/8", Value("cn")));
  {
    LogCapture log;
    init_geoip_task();
    ASSERT_TRUE(Runtime::instance().wait_idle());
    const auto logged = lines(log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].message.starts_with("[GeoIP] Loaded database from ")) << logged[0];
    EXPECT_EQ(logged[1], (Line{LogLevel::Info, "GeoIP database initialized"}));
  }
  EXPECT_EQ(lookup_country("10.2.3.4"), "CN");
}

TEST(GeoipShipped, TheShippedDatabaseKnowsWellKnownAddresses) {
  const fs::path shipped = fs::path(PELIO_BINARY_DIR) / "bin" / "geoip.metadb";
  if (!fs::exists(shipped)) GTEST_SKIP() << "no " << shipped << " (scripts/setup.sh installs its source)";
  GeoipReader reader(fixed(shipped));
  ASSERT_EQ(reader.open_database(), TextResult<bool>(true));
  // These answers depend on the content of the shipped database, so replacing that file can change
  // them. A loopback address belongs to no country and gives nothing.
  EXPECT_EQ(reader.lookup_country("8.8.8.8"), "US");
  EXPECT_EQ(reader.lookup_country("2001:4860:4860::8888"), "US");
  EXPECT_EQ(reader.lookup_country("127.0.0.1"), std::nullopt);
}

}  // namespace
}  // namespace pelio
