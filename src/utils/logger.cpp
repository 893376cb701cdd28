#include "utils/logger.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "pelio/build_settings.h"
#include "platform/file_access.h"
#include "utils/base64.h"
#include "utils/bytes.h"
#include "utils/io_error.h"
#include "utils/json_text.h"
#include "utils/private_file.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace pelio {

using Json = nlohmann::ordered_json;

static_assert(build_settings::log_line_key.size() == 32, "log_line_key must be 32 bytes written as 64 hex digits");

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view logger_target = "pelio_lib::utils::logger";

std::string level_upper(LogLevel level) { return std::string(log_level_name(level)); }

// 0 error .. 4 trace: larger is more verbose.
int verbosity(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return 0;
    case LogLevel::Warn: return 1;
    case LogLevel::Info: return 2;
    case LogLevel::Debug: return 3;
    case LogLevel::Trace: return 4;
  }
  return 2;
}

// -2: not a level name.
int parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return -1;
  if (lower == "error") return 0;
  if (lower == "warn") return 1;
  if (lower == "info") return 2;
  if (lower == "debug") return 3;
  if (lower == "trace") return 4;
  return -2;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The source file as a path below the project folder, so logs carry no build-machine paths.
std::string_view relative_source(std::string_view file) {
  const std::string_view root = build_settings::source_dir;
  if (file.size() > root.size() && file.substr(0, root.size()) == root && file[root.size()] == '/') {
    return file.substr(root.size() + 1);
  }
  // A compiler run through a cache with a base folder names sources relative to the build folder
  // ("../src/..."); the log names them from the source root either way.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.starts_with("./") ? 2 : 3);
  return file;
}

Json field_value(const LogField::Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return nullptr;
        }
        return Json(v);
      },
      value);
}

std::string field_text(const LogField::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return json_float_text(v);
        else return std::to_string(v);
      },
      value);
}

year_month_day utc_date(system_clock::time_point t) { return year_month_day{floor<days>(t)}; }

// The calendar date of `t` in the local time zone (the TZ rules of the C library).
std::optional<year_month_day> local_date(system_clock::time_point t) {
  static std::mutex mutex;  // std::localtime shares one result buffer
  const std::time_t seconds = system_clock::to_time_t(t);
  std::lock_guard lock(mutex);
  const std::tm* tm = std::localtime(&seconds);
  if (!tm) return std::nullopt;
  return year_month_day{year{tm->tm_year + 1900}, month{static_cast<unsigned>(tm->tm_mon + 1)},
                        day{static_cast<unsigned>(tm->tm_mday)}};
}

// A day's file, opened for appending and created when missing; readable by the user alone
// (a file of an earlier start that others could read is narrowed too). The log folder is the
// account's own, but another account may have put a file there while it was open: anything at
// the day's name but a regular file of this account (that account's file, a link, a pipe, whose
// opening for writing would wait for a reader) is removed unopened and the file made anew, so no
// line is written through it. Said on the standard error: the logger cannot log while it opens.
TextResult<std::unique_ptr<std::ofstream>> open_append(const fs::path& path) {
  if (auto facts = platform::inspect_without_following(path); facts && (!facts->regular || !facts->own)) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) return std::unexpected(io_error_text(std::make_error_code(std::errc::is_a_directory)));
    fs::remove(path, error);
    if (error) return std::unexpected(io_error_text(error));
    std::fprintf(stderr, "Replaced log file %s: it was not a regular file of this account\n", path.string().c_str());
  }
  errno = 0;
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::app);
  if (!file->is_open()) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
  std::error_code ignored;
  fs::permissions(path, private_file_mode, fs::perm_options::replace, ignored);
  return file;
}

const char* level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

// The readable console form: a header line with time, level, target, message and fields, then
// the source location, then an empty line.
std::string format_console(const LogEvent& event, system_clock::time_point at, bool colour) {
  const std::string reset = colour ? "\x1b[0m" : "";
  const std::string dim = colour ? "\x1b[2m" : "";
  const std::string bold = colour ? "\x1b[1m" : "";
  const std::string tint = colour ? level_colour(event.level) : "";
  std::string level(log_level_name(event.level));
  level.insert(0, 5 - level.size(), ' ');

  std::string out = "  " + dim + rfc3339_utc(at, 6, true) + reset + " " + tint + level + reset + " " + tint + bold +
                    std::string(event.target) + ":" + reset + " " + tint + std::string(event.message);
  for (const LogField& field : event.fields) out += ", " + field.name + ": " + field_text(field.value);
  out += reset + "\n";
  const std::string_view file = event.location.file_name();
  if (!file.empty() && event.location.line() > 0) {
    out += "    " + dim + "at" + reset + " " + std::string(relative_source(file)) + ":" +
           std::to_string(event.location.line()) + "\n";
  }
  out += "\n";
  return out;
}

class LoggerPipeline final : public LogPipeline {
 public:
  LoggerPipeline(LogFilter filter, std::shared_ptr<LogSink> sink, const Clock& clock, std::FILE* console, bool colour)
      : filter_(std::move(filter)), sink_(std::move(sink)), clock_(clock), console_(console), colour_(colour) {}

  bool enabled(LogLevel level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const LogEvent& event) override {
    const auto at = clock_.now();
    std::string line = format_log_event_json(event, at);
    line += '\n';
    // A line that cannot be written is lost; logging never reports its own failures.
    (void)sink_->write_all(line);
    if (console_) {
      const std::string text = format_console(event, at, colour_);
      std::lock_guard lock(console_mutex_);
      std::fwrite(text.data(), 1, text.size(), console_);
      std::fflush(console_);
    }
  }

 private:
  LogFilter filter_;
  std::shared_ptr<LogSink> sink_;
  const Clock& clock_;
  std::FILE* console_;
  bool colour_;
  std::mutex console_mutex_;
};

}  // namespace

// ---- File names and filter ----

std::string log_file_name(year_month_day date) {
  char text[32];
  std::snprintf(text, sizeof text, ".%04d-%02u-%02u.log", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string(build_settings::product_name) + text;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      Directive directive;
      const std::size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        const int level = parse_level(item);
        if (level != -2) {
          directive = {"", level};
        } else if (valid_target(item)) {
          directive = {std::string(item), verbosity(LogLevel::Trace)};  // a bare target: every level
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        const int level = parse_level(trim(item.substr(equals + 1)));
        if (!valid_target(target) || level == -2) return std::nullopt;
        directive = {std::string(target), level};
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == directive.target; });
      filter.directives_.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return verbosity(level) <= d.max_level;
  }
  return false;
}

std::string default_log_filter(LogLevel level) {
  return level_upper(level) + "," + std::string(framework_log_target) + "=info";
}

LogFilter log_filter_from_env(LogLevel level) {
  const std::string name(log_filter_env);
  if (const char* value = std::getenv(name.c_str())) {
    const std::string_view text(value);
    if (check_utf8(text)) {
      if (auto parsed = LogFilter::parse(text)) return *parsed;
    }
  }
  return *LogFilter::parse(default_log_filter(level));
}

// ---- Rolling file ----

RollingFileWriter::RollingFileWriter(fs::path dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

RollingFileWriter::~RollingFileWriter() = default;

TextResult<std::shared_ptr<RollingFileWriter>> RollingFileWriter::create(fs::path dir, const Clock& clock) {
  std::shared_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(dir), clock));
  const auto now = clock.now();
  writer->path_ = writer->dir_ / log_file_name(utc_date(now));
  auto file = open_append(writer->path_);
  if (!file) return std::unexpected("failed to create initial log file: " + file.error());
  writer->file_ = std::move(*file);
  writer->next_rotation_ = sys_seconds{floor<days>(now) + days{1}};
  return writer;
}

TextResult<void> RollingFileWriter::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (now >= next_rotation_) {
    // The rotation time moves on even when the new file cannot be opened: the old file takes
    // the lines until the next day.
    next_rotation_ = sys_seconds{floor<days>(now) + days{1}};
    const fs::path next = dir_ / log_file_name(utc_date(now));
    if (auto file = open_append(next)) {
      file_ = std::move(*file);
      path_ = next;
    } else {
      std::fprintf(stderr, "Couldn't create writer for logs: %s\n", file.error().c_str());
    }
  }
  errno = 0;
  file_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file_->flush();
  if (!*file_) {
    const int error = errno != 0 ? errno : EIO;
    file_->clear();
    return std::unexpected(io_error_text(error));
  }
  return {};
}

fs::path RollingFileWriter::current_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

// ---- Scrambled lines ----

const std::string& log_line_key() {
  // Assembled from the build setting when first needed; the static_assert above keeps its length.
  static const std::string key = build_settings::log_line_key.assemble();
  return key;
}

LogFileWriter::LogFileWriter(std::shared_ptr<LogSink> file) : LogFileWriter(std::move(file), log_line_key()) {}

LogFileWriter::LogFileWriter(std::shared_ptr<LogSink> file, std::string key) : file_(std::move(file)), key_(std::move(key)) {
  buffer_.reserve(4096);
}

TextResult<void> LogFileWriter::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string("lock poisoned"));
  try {
    buffer_.append(bytes);
    std::size_t feed;
    while ((feed = buffer_.find('\n')) != std::string::npos) {
      const std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      // Line and line feed in one write, so a day change cannot split them across two files.
      std::string stored = base64_encode(xor_with_key(line, key_));
      stored += '\n';
      if (auto written = file_->write_all(stored); !written) return written;
    }
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return {};
}

TextResult<std::string> decode_log_line(std::string_view line, std::string_view key) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected(bytes.error());
  return xor_with_key(*bytes, key);
}

// ---- Event text ----

std::string format_log_event_json(const LogEvent& event, system_clock::time_point at) {
  Json object = Json::object();
  object["timestamp"] = rfc3339_utc(at, 6, true);
  object["level"] = std::string(log_level_name(event.level));
  Json fields = Json::object();
  fields["message"] = std::string(event.message);
  for (const LogField& field : event.fields) fields[field.name] = field_value(field.value);
  object["fields"] = std::move(fields);
  object["target"] = std::string(event.target);
  const std::string_view file = event.location.file_name();
  if (!file.empty()) object["filename"] = std::string(relative_source(file));
  if (event.location.line() > 0) object["line_number"] = event.location.line();
  return json_to_text(object);
}

// ---- Installation ----

Result<void> init_logger(LoggerConfig config) {
  const Clock& clock = config.clock ? *config.clock : system_clock_source();

  // Owner-only, as every folder made for the client's data.
  if (auto created = create_private_folder(config.log_dir); !created) return fail(AppError::message(created.error()));

  // A second start on the same local day begins that day's file afresh.
  if (const auto today = local_date(clock.now())) {
    const std::string stale = log_file_name(*today);
    std::error_code ignored;
    for (fs::directory_iterator it(config.log_dir, ignored), end; !ignored && it != end; it.increment(ignored)) {
      if (it->path().filename().string() == stale && !it->is_directory(ignored)) fs::remove(it->path(), ignored);
    }
  }

  auto rolling = RollingFileWriter::create(config.log_dir, clock);
  if (!rolling) return fail(AppError::config_data("Failed to create log appender: " + rolling.error()));

  LogFilter filter = log_filter_from_env(config.level);

  std::shared_ptr<LogSink> sink = *rolling;
  if (config.scramble_lines) sink = std::make_shared<LogFileWriter>(sink);

  std::FILE* console = nullptr;
  bool colour = false;
  if (config.console_output) {
    console = config.console ? config.console : stdout;
    const char* no_colour = std::getenv("NO_COLOR");
    colour = !(no_colour && *no_colour);
  }

  install_log_pipeline(std::make_shared<LoggerPipeline>(std::move(filter), std::move(sink), clock, console, colour));

  log_info(logger_target, "Logger initialized",
           {{"log_dir", config.log_dir.string()}, {"level", std::string(log_level_name(config.level))}});
  return {};
}

}  // namespace pelio
