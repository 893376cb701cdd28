/*
 * Runs the logger against real files in a temporary folder: start-up, filtering, daily files,
 * permissions, the console copy and line scrambling. Most tests start it through the fixture, log
 * under a hand-set clock, then read the day's file back and compare the decoded JSON. Files are
 * named and switched by UTC date, while start-up also removes a file named after the local date,
 * so the time zone matters and is pinned. The installed pipeline is process-wide and is cleared
 * after each fixture test. The LogFileWriter tests drive the writer directly, one of them over an
 * in-memory sink.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <source_location>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/fake_clock.h"
#include "kit/temp_data_home.h"
#include "utils/base64.h"
#include "utils/bytes.h"
#include "utils/json_strict.h"
#include "utils/logger.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::utc_time;

// A missing file and an empty one both give no lines, so a test that cares about the difference
// checks existence itself.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns the raw bytes, newline included, to show that a file was left exactly as it was.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The events of a scrambled log file as JSON values, decoded with the build's key.
std::vector<Json> decoded_events(const fs::path& path) {
  std::vector<Json> events;
  for (const auto& line : file_lines(path)) {
    auto text = decode_log_line(line);
    // EXPECT does not stop the loop: a bad line is reported and skipped, so the result can be
    // shorter than the file.
    EXPECT_TRUE(text) << line;
    if (!text) continue;
    auto value = parse_json_strict(*text);
    EXPECT_TRUE(value) << *text;
    if (value) events.push_back(std::move(*value));
  }
  return events;
}

// Each event must hold a string at fields.message; looking up an absent key in a const nlohmann
// object is undefined.
std::vector<std::string> messages(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event["fields"]["message"].get<std::string>());
  return out;
}

// Gives each test its own folder, clock and environment; members are destroyed in reverse order,
// which puts the two variables back first.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the pipeline is uninstalled while the clock it was
  // given by pointer and its folder still exist.
  void TearDown() override { install_log_pipeline(nullptr); }

  // The logs folder does not exist yet unless the test made it, so init_logger normally has to
  // create it.
  LoggerConfig config(LogLevel level = LogLevel::Info, bool scramble = true) {
    return LoggerConfig{level, dir.path() / "logs", false, scramble, &clock};
  }
  fs::path day_file(std::string_view date) const { return dir.path() / "logs" / ("Pelio." + std::string(date) + ".log"); }

  test::TempDir dir;
  test::FakeClock clock{utc_time(2025, 1, 31, 8, 15, 42)};
  // This and the next line keep the caller's own filter and time zone from changing what is logged
  // or which local date start-up sees.
  test::ScopedEnv filter{std::string(log_filter_env), std::nullopt};
  test::ScopedEnv zone{"TZ", "UTC"};
};

// Compares whole stored lines as text, so key order, escaping and number format are pinned along
// with the values.
TEST_F(LoggerTest, FileLinesAreScrambledJsonEventsInTheFixedKeyOrder) {
  ASSERT_TRUE(init_logger(config()));
  // Taken once and passed to log_event, so the expected line number follows this line when the
  // test is edited.
  const auto here = std::source_location::current();
  log_event(LogLevel::Info, "pelio_lib::tray", "Tray ready",
            {{"count", 3}, {"ok", true}, {"name", "x\"y"}, {"ratio", 0.5}, {"big", 18446744073709551615ull}}, here);
  clock.advance(microseconds{1234567});
  log_warn("pelio_lib::core::manager", "Second");

  const auto lines = file_lines(day_file("2025-01-31"));
  // The logger's own start-up message comes first, followed by the two events logged here.
  ASSERT_EQ(lines.size(), 3u);
  // Every stored line is the Base64 of the JSON XORed with the 32-byte key from byte 0.
  const std::string key = "pelio-test-log-key-not-a-secret!";
  ASSERT_EQ(log_line_key(), key);
  for (const auto& line : lines) {
    // Undoes the scrambling by hand, so an error shared by the encoder and decode_log_line would
    // still show.
    const std::string bytes = base64_decode(line).value();
    std::string json;
    for (std::size_t i = 0; i < bytes.size(); ++i) json += static_cast<char>(bytes[i] ^ key[i % 32]);
    EXPECT_EQ(json, decode_log_line(line).value());
    EXPECT_EQ(json.front(), '{');
  }

  // The line number inside logger.cpp is copied from the event itself; only its place and its
  // being a number are checked.
  EXPECT_EQ(decode_log_line(lines[0]).value(),
            R"({"timestamp":"2025-01-31T08:15:42.000000Z","level":"INFO","fields":{"message":"Logger initialized","log_dir":")" +
                (dir.path() / "logs").string() +
                R"(","level":"INFO"},"target":"pelio_lib::utils::logger","filename":"src/utils/logger.cpp","line_number":)" +
                std::to_string(parse_json_strict(decode_log_line(lines[0]).value()).value()["line_number"].get<int>()) + "}");
  EXPECT_EQ(decode_log_line(lines[1]).value(),
            R"({"timestamp":"2025-01-31T08:15:42.000000Z","level":"INFO","fields":{"message":"Tray ready","count":3,"ok":true,"name":"x\"y","ratio":0.5,"big":18446744073709551615},"target":"pelio_lib::tray","filename":"tests/utils/logger_test.cpp","line_number":)" +
                std::to_string(here.line()) + "}");
  const Json second = parse_json_strict(decode_log_line(lines[2]).value()).value();
  // 42.000000 s plus 1.234567 s gives 43.234567.
  EXPECT_EQ(second["timestamp"], "2025-01-31T08:15:43.234567Z");
  EXPECT_EQ(second["level"], "WARN");
  // The expected list is not alphabetical, so this relies on Json keeping the order of the text;
  // nlohmann's default object type sorts its keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : second.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number"}));
}

TEST_F(LoggerTest, PlainLinesWhenScramblingIsOff) {
  ASSERT_TRUE(init_logger(config(LogLevel::Info, false)));
  log_info("pelio_lib", "Pelio starting...");
  const auto lines = file_lines(day_file("2025-01-31"));
  ASSERT_EQ(lines.size(), 2u);
  // Index 0 is the start-up message.
  EXPECT_EQ(parse_json_strict(lines[1]).value()["fields"]["message"], "Pelio starting...");
}

// Logs the same six events under each value of the variable and compares which of them reach the
// file.
TEST_F(LoggerTest, FilterVariableCases) {
  struct Case {
    std::optional<std::string> variable;
    LogLevel level;
    std::vector<std::string> logged;
  };
  const std::vector<std::string> default_info = {"Logger initialized", "core-info", "framework-info", "other-warn"};
  // A set variable replaces the default filter instead of adding to it: with an empty value even
  // the start-up message is dropped. A directive also covers the targets nested below its own, and
  // the more specific one wins. With "warn,pelio_lib=debug" the tray's debug event passes, while
  // framework-info falls under the bare warn and is dropped. A target without a level, such as
  // "pelio_shell", lets its debug events through. Spaces around commas and equals signs do not
  // matter.
  const Case cases[] = {
      {std::nullopt, LogLevel::Info, default_info},
      // The framework stays at INFO whatever the base level.
      {std::nullopt, LogLevel::Debug,
       {"Logger initialized", "core-debug", "core-info", "framework-info", "tray-debug", "other-warn"}},
      {"", LogLevel::Info, {}},
      {" , ,", LogLevel::Info, {}},
      {"OFF", LogLevel::Info, {}},
      {"pelio_lib::tray=debug", LogLevel::Info, {"tray-debug"}},
      {"warn,pelio_lib=debug", LogLevel::Info, {"Logger initialized", "core-debug", "core-info", "tray-debug", "other-warn"}},
      {"debug, pelio_lib::core = off", LogLevel::Info,
       {"Logger initialized", "framework-debug", "framework-info", "tray-debug", "other-warn"}},
      {"pelio_shell", LogLevel::Info, {"framework-debug", "framework-info"}},
      // One directive that does not parse: the whole value is ignored.
      {"info,pelio_lib=loud", LogLevel::Info, default_info},
      {"pelio_lib::core=debug,=info", LogLevel::Info, default_info},
      {"pelio_lib[span]=debug", LogLevel::Info, default_info},
      {"\xff", LogLevel::Info, default_info},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, because the clock stands still and every case would otherwise
    // use the same file name.
    test::TempDir logs;
    test::ScopedEnv variable(std::string(log_filter_env), c.variable);
    ASSERT_TRUE(init_logger(LoggerConfig{c.level, logs.path(), false, true, &clock}));
    log_debug("pelio_lib::core::manager", "core-debug");
    log_info("pelio_lib::core::manager", "core-info");
    log_debug("pelio_shell", "framework-debug");
    log_info("pelio_shell", "framework-info");
    log_debug("pelio_lib::tray", "tray-debug");
    log_warn("other", "other-warn");
    // Uninstalled before the file is read and before this case's folder is deleted.
    install_log_pipeline(nullptr);
    const fs::path file = logs.path() / "Pelio.2025-01-31.log";
    EXPECT_TRUE(fs::exists(file)) << "the day's file is opened even when nothing passes";
    EXPECT_EQ(messages(decoded_events(file)), c.logged) << (c.variable ? "PELIO_LOG=" + *c.variable : "unset");
  }
  EXPECT_EQ(default_log_filter(LogLevel::Debug), "DEBUG,pelio_shell=info");
}

TEST_F(LoggerTest, TheFirstWriteAfterMidnightUtcGoesToTheNewDaysFile) {
  clock.set(utc_time(2025, 1, 31, 23, 59, 59, milliseconds{500}));
  ASSERT_TRUE(init_logger(config()));
  log_info("pelio_lib", "before midnight");
  // 500 + 499 ms is 23:59:59.999, still the old day; the next millisecond is exactly 00:00:00 and
  // already belongs to the new file.
  clock.advance(milliseconds{499});
  log_info("pelio_lib", "just before");
  clock.advance(milliseconds{1});
  log_info("pelio_lib", "after midnight");
  clock.advance(hours{24});
  log_info("pelio_lib", "a day later");

  EXPECT_EQ(messages(decoded_events(day_file("2025-01-31"))),
            (std::vector<std::string>{"Logger initialized", "before midnight", "just before"}));
  EXPECT_EQ(messages(decoded_events(day_file("2025-02-01"))), std::vector<std::string>{"after midnight"});
  const auto last = decoded_events(day_file("2025-02-02"));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["timestamp"], "2025-02-02T00:00:00.000000Z");
}

// With the zone at UTC the local and UTC dates agree, so the file removed at start-up is the very
// one then opened.
TEST_F(LoggerTest, ASecondStartOnTheSameLocalDayStartsThatDaysFileAfresh) {
  fs::create_directories(dir.path() / "logs");
  std::ofstream(day_file("2025-01-31")) << "earlier run\n";
  std::ofstream(day_file("2025-01-30")) << "yesterday\n";
  // Differs from the day's file only in the case of its first letter, which makes it a separate
  // file on a case-sensitive file system; the removal must match the exact name.
  std::ofstream(dir.path() / "logs" / "pelio.2025-01-31.log") << "other case\n";
  ASSERT_TRUE(init_logger(config()));
  EXPECT_EQ(messages(decoded_events(day_file("2025-01-31"))), std::vector<std::string>{"Logger initialized"});
  EXPECT_EQ(file_text(day_file("2025-01-30")), "yesterday\n");
  EXPECT_EQ(file_text(dir.path() / "logs" / "pelio.2025-01-31.log"), "other case\n");
}

TEST_F(LoggerTest, WhenLocalAndUtcDatesDifferTheLocalNameIsRemovedAndTheUtcFileAppended) {
  // POSIX zone strings give the offset to add to local time to reach UTC, hence the minus sign:
  // 20:00 UTC is 06:00 on the next local day.
  test::ScopedEnv east{"TZ", "TST-10"};  // ten hours ahead of UTC
  clock.set(utc_time(2025, 1, 31, 20, 0, 0));  // local date 2025-02-01
  fs::create_directories(dir.path() / "logs");
  // Stored in the real scrambled form so that decoded_events can read it together with the line
  // the logger appends.
  const std::string kept_line = base64_encode(xor_with_key("{\"kept\":true}", log_line_key())) + "\n";
  std::ofstream(day_file("2025-01-31")) << kept_line;
  std::ofstream(day_file("2025-02-01")) << "stale\n";

  ASSERT_TRUE(init_logger(config()));
  // Only the name built from the local date is removed; the UTC day's file keeps its old line and
  // gains the start-up message after it.
  EXPECT_FALSE(fs::exists(day_file("2025-02-01")));
  const auto events = decoded_events(day_file("2025-01-31"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"kept":true})"));
  EXPECT_EQ(events[1]["fields"]["message"], "Logger initialized");
}

TEST_F(LoggerTest, InitFailuresInstallNothing) {
  std::ofstream(dir.path() / "plain-file") << "x";
  // The parent is a regular file, so creating the folder fails before any log file is tried.
  auto no_folder = init_logger(LoggerConfig{LogLevel::Info, dir.path() / "plain-file" / "logs", false, true, &clock});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code(), "E3003");
  EXPECT_EQ(no_folder.error().message_text(), "Not a directory (os error 20)");
  EXPECT_EQ(current_log_pipeline(), nullptr);

  // The day's file name is taken by a folder.
  fs::create_directories(day_file("2025-01-31"));
  // The folder survives the start-up removal, so opening the file is what fails, with a different
  // code from the case above.
  auto no_file = init_logger(config());
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().code(), "E5001");
  EXPECT_EQ(no_file.error().message_text(),
            "Failed to create log appender: failed to create initial log file: Is a directory (os error 21)");
  EXPECT_EQ(current_log_pipeline(), nullptr);
}

// The mask keeps the set-uid, set-gid and sticky bits too, so the comparisons below also require
// those to be clear.
fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The log lines name hosts, nodes and the account: nobody but the user reads them, from the
// first line on, and a folder or file an earlier start left readable to others is narrowed.
TEST_F(LoggerTest, TheLogFolderAndItsFilesAreTheUsersAlone) {
  const fs::path fresh = dir.path() / "new-data" / "logs";
  ASSERT_TRUE(init_logger(LoggerConfig{LogLevel::Info, fresh, false, true, &clock}));
  log_info("pelio_lib", "first line");
  // The missing parent is created just as narrow as the log folder itself.
  EXPECT_EQ(perms_of(fresh.parent_path()), fs::perms(0700));
  EXPECT_EQ(perms_of(fresh), fs::perms(0700));
  EXPECT_EQ(perms_of(fresh / "Pelio.2025-01-31.log"), fs::perms(0600));
  install_log_pipeline(nullptr);

  // An earlier start's folder and the file of another day (appended to after midnight UTC).
  fs::create_directories(dir.path() / "logs");
  fs::permissions(dir.path() / "logs", fs::perms(0755));
  std::ofstream(day_file("2025-02-01")) << "";
  fs::permissions(day_file("2025-02-01"), fs::perms(0644));
  // Start-up touches only the file of 31 January; an hour later it is 00:30 on 1 February, and the
  // switch has to narrow the existing file as it opens it.
  clock.set(utc_time(2025, 1, 31, 23, 30, 0));
  ASSERT_TRUE(init_logger(config()));
  EXPECT_EQ(perms_of(dir.path() / "logs"), fs::perms(0700));
  EXPECT_EQ(perms_of(day_file("2025-01-31")), fs::perms(0600));
  clock.advance(hours{1});
  log_info("pelio_lib", "after midnight");
  EXPECT_EQ(messages(decoded_events(day_file("2025-02-01"))), std::vector<std::string>{"after midnight"});
  EXPECT_EQ(perms_of(day_file("2025-02-01")), fs::perms(0600));
}

TEST_F(LoggerTest, ANextDayFileThatCannotBeOpenedKeepsTheOldFile) {
  clock.set(utc_time(2025, 1, 31, 23, 0, 0));
  ASSERT_TRUE(init_logger(config()));
  fs::create_directories(day_file("2025-02-01"));
  // 23:00 plus two hours is 01:00 on the next day, whose file name is now taken by a folder.
  clock.advance(hours{2});
  testing::internal::CaptureStderr();
  log_info("pelio_lib", "after midnight");
  log_info("pelio_lib", "still here");
  const std::string err = testing::internal::GetCapturedStderr();
  // Two events but one message: the failed switch is not reported again for the second event, and
  // both go to the old file.
  EXPECT_EQ(err, "Couldn't create writer for logs: Is a directory (os error 21)\n");
  EXPECT_EQ(messages(decoded_events(day_file("2025-01-31"))),
            (std::vector<std::string>{"Logger initialized", "after midnight", "still here"}));
}

TEST_F(LoggerTest, ConsoleCopyHasColourUnlessNoColorIsSet) {
  // An empty NO_COLOR counts as unset; only a non-empty value turns colour off.
  for (const auto& [no_color, coloured] : {std::pair<std::optional<std::string>, bool>{"1", false},
                                           {std::nullopt, true},
                                           {"", true}}) {
    test::ScopedEnv env("NO_COLOR", no_color);
    // A temporary file is no terminal, yet colour is expected in it, so the choice hangs on the
    // variable alone.
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    auto cfg = config();
    cfg.console_output = true;
    cfg.console = console;
    ASSERT_TRUE(init_logger(cfg));
    log_info("pelio_lib::tray", "Tray ready", {{"count", 2}});
    // The pipeline goes before the stream it was given is closed.
    install_log_pipeline(nullptr);
    // C requires a reposition or flush between writing to a stream and reading from it; this does
    // both jobs.
    std::rewind(console);
    std::string text;
    for (int c; (c = std::fgetc(console)) != EOF;) text += static_cast<char>(c);
    std::fclose(console);
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, coloured) << text;
    if (!coloured) {
      // The pattern stops after the colon, leaving out the line number of the log call.
      EXPECT_NE(text.find("  2025-01-31T08:15:42.000000Z  INFO pelio_lib::tray: Tray ready, count: 2\n"
                          "    at tests/utils/logger_test.cpp:"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(LoggerTest, ConcurrentEventsNeverShareAFileLine) {
  ASSERT_TRUE(init_logger(config()));
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        // Padding from 0 to 199 characters gives the lines different lengths, so a torn or mixed
        // line would fail to decode or parse.
        log_info("pelio_lib::test", "event", {{"thread", t}, {"i", i}, {"padding", std::string(static_cast<std::size_t>(i), 'p')}});
      }
    });
  }
  for (auto& thread : pool) thread.join();
  const auto events = decoded_events(day_file("2025-01-31"));
  // One start-up message plus 8 × 200 events makes 1601.
  ASSERT_EQ(events.size(), 1u + threads * per_thread);
  std::vector<int> next(threads, 0);
  for (std::size_t k = 1; k < events.size(); ++k) {
    const int t = events[k]["fields"]["thread"].get<int>();
    // Threads may interleave freely, but each one's own events must appear in the order it logged
    // them.
    EXPECT_EQ(events[k]["fields"]["i"].get<int>(), next[static_cast<std::size_t>(t)]++);
  }
}

// A sink that records what reaches the file and can be told to fail.
struct RecordingSink : LogSink {
  // One entry per call, which shows how the writer divides its output as well as the bytes.
  std::vector<std::string> writes;
  // Counts down by one per failed call; the bytes of such a call are not recorded.
  int fail_next = 0;
  // Checked before fail_next, and stays on until the test clears it.
  bool throw_next = false;
  TextResult<void> write_all(std::string_view bytes) override {
    if (throw_next) throw std::runtime_error("writer broke");
    if (fail_next > 0) {
      --fail_next;
      return std::unexpected(std::string("No space left on device (os error 28)"));
    }
    writes.emplace_back(bytes);
    return {};
  }
};

TEST(LogFileWriter, ScramblesCompleteLinesAndKeepsThePartialOne) {
  auto sink = std::make_shared<RecordingSink>();
  const std::string key = "0123456789abcdef0123456789abcdef";
  LogFileWriter writer(sink, key);
  const auto stored = [&](std::string_view line) { return base64_encode(xor_with_key(line, key)) + "\n"; };

  // Without a newline nothing may reach the sink.
  ASSERT_TRUE(writer.write_all(R"({"a")"));
  EXPECT_TRUE(sink->writes.empty());
  // The newline completes the line begun in the first call, while the start of the next one waits
  // in the buffer.
  ASSERT_TRUE(writer.write_all(":1}\n{\"b\""));
  EXPECT_EQ(sink->writes, std::vector<std::string>{stored(R"({"a":1})")});
  // Completes the second line and adds an empty one, which is stored as a bare newline because
  // there is nothing to encode.
  ASSERT_TRUE(writer.write_all(":2}\n\n"));
  EXPECT_EQ(sink->writes, (std::vector<std::string>{stored(R"({"a":1})"), stored(R"({"b":2})"), "\n"}));
  // The key index restarts at 0 on every line.
  EXPECT_EQ(decode_log_line(sink->writes[1], key).value(), R"({"b":2})");

  // A failed line is lost; the lines after it stay buffered for the next write.
  sink->writes.clear();
  sink->fail_next = 1;
  auto failed = writer.write_all("lost\nkept\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  // The single failure is used up, so this call first sends the buffered line and then its own.
  ASSERT_TRUE(writer.write_all("next\n"));
  EXPECT_EQ(sink->writes, (std::vector<std::string>{stored("kept"), stored("next")}));

  // A writer that broke while holding the lock refuses every later write.
  sink->throw_next = true;
  EXPECT_THROW((void)writer.write_all("x\n"), std::runtime_error);
  // The sink works again from here on, so the refusal below comes from the writer itself.
  sink->throw_next = false;
  auto poisoned = writer.write_all("y\n");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "lock poisoned");
}

TEST(LogFileWriter, DecodeRefusesLinesThatAreNotBase64) {
  // 123 is the character code of the opening brace, at offset 0: an unscrambled line is refused at
  // its first byte.
  EXPECT_EQ(decode_log_line("{\"plain\":1}").error(), "Invalid symbol 123, offset 0.");
  // A trailing carriage return and newline are accepted and do not count as Base64.
  EXPECT_EQ(decode_log_line(base64_encode(xor_with_key("{}", log_line_key())) + "\r\n").value(), "{}");
  EXPECT_EQ(log_file_name(std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::month{1}, std::chrono::day{31}}),
            "Pelio.2025-01-31.log");
}

}  // namespace
}  // namespace pelio
