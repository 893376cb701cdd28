#pragma once
// The client's log pipeline: a level filter (from PELIO_LOG or the configured level), one JSON
// object per event written to a daily file "Pelio.YYYY-MM-DD.log" (UTC date) in the log folder,
// every file line scrambled (XOR with the build's 32-byte key, then Base64), and optionally a
// human-readable copy on standard output.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/app_error.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace pelio {

// The environment variable that holds filter directives.
inline constexpr std::string_view log_filter_env = "PELIO_LOG";

// Target of records forwarded from the desktop framework (GLib, GTK, WebKit); the default filter
// keeps it at INFO whatever the base level.
inline constexpr std::string_view framework_log_target = "pelio_shell";

struct LoggerConfig {
  LogLevel level;                  // base level of the default filter
  std::filesystem::path log_dir;   // created when missing
  bool console_output;             // also write every event to standard output, readable
  bool scramble_lines;             // file lines through LogFileWriter
  // Not set by the application: tests run the logger on a fake clock and a captured console.
  const Clock* clock = nullptr;    // null: the system clock
  std::FILE* console = nullptr;    // null: standard output
};

// Installs the process-wide pipeline. In order: create log_dir (failure: E3003 with the I/O text);
// remove the file of the current LOCAL date left by an earlier run (failures ignored); open the
// file of the current UTC date (failure: E5001 "Failed to create log appender: ..."); build the
// filter from PELIO_LOG (see LogFilter) or default_log_filter(level); install; log INFO "Logger
// initialized". The application calls it once, early at start-up.
Result<void> init_logger(LoggerConfig config);

// "Pelio.2025-01-31.log".
std::string log_file_name(std::chrono::year_month_day date);

// Filter directives: comma-separated items, each a level name ("info") or a target with a level
// ("pelio_lib::tray=debug"); level names are trace, debug, info, warn, error and off, in any
// case; empty items are skipped. An event passes when the directive with the longest target that
// is a prefix of the event's target (a bare level counts as the empty target) allows its level;
// with no matching directive it is dropped, so an empty filter lets nothing through.
class LogFilter {
 public:
  // None when any item does not parse.
  static std::optional<LogFilter> parse(std::string_view directives);
  bool enabled(LogLevel level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max_level;  // -1: off; otherwise events up to this verbosity pass (0 error .. 4 trace)
  };
  std::vector<Directive> directives_;  // longest target first
};

// The upper-case level, a comma, and the framework target at info: "INFO,pelio_shell=info".
std::string default_log_filter(LogLevel level);

// The filter init_logger uses: the variable's directives when it is set, valid UTF-8 and parses;
// otherwise default_log_filter(level).
LogFilter log_filter_from_env(LogLevel level);

// A byte sink with write-all semantics.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual TextResult<void> write_all(std::string_view bytes) = 0;
};

// Appends to the file of the current UTC day and moves to the next day's file on the first
// write at or after 00:00 UTC. When that file cannot be opened, the reason goes to standard
// error and writing continues into the previous file.
class RollingFileWriter final : public LogSink {
 public:
  // Opens (appending, creating) the file of the clock's current UTC date at once.
  static TextResult<std::shared_ptr<RollingFileWriter>> create(std::filesystem::path dir, const Clock& clock);
  ~RollingFileWriter() override;

  TextResult<void> write_all(std::string_view bytes) override;
  std::filesystem::path current_path() const;

 private:
  RollingFileWriter(std::filesystem::path dir, const Clock& clock);
  std::filesystem::path dir_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<std::ofstream> file_;
  std::filesystem::path path_;
  std::chrono::sys_seconds next_rotation_{};
};

// Scrambles complete lines on their way to the file: every line L (without its line feed)
// becomes Base64(L XOR key) and a line feed; bytes after the last line feed wait for a later
// write to complete their line.
class LogFileWriter final : public LogSink {
 public:
  explicit LogFileWriter(std::shared_ptr<LogSink> file);  // the build's key
  LogFileWriter(std::shared_ptr<LogSink> file, std::string key);

  TextResult<void> write_all(std::string_view bytes) override;

 private:
  std::shared_ptr<LogSink> file_;
  std::string key_;
  std::mutex mutex_;
  std::string buffer_;
  bool poisoned_ = false;  // an exception left the critical section: refuse further writes
};

// The 32 bytes of the build setting log_line_key.
const std::string& log_line_key();

// One stored file line back to its JSON text: Base64-decode, then XOR with the key from byte 0.
// A trailing line feed (and carriage return) is ignored.
TextResult<std::string> decode_log_line(std::string_view line, std::string_view key = log_line_key());

// The JSON object of one event, compact, keys in the order timestamp, level, fields, target,
// filename, line_number; no line feed.
std::string format_log_event_json(const LogEvent& event, std::chrono::system_clock::time_point at);

}  // namespace pelio
