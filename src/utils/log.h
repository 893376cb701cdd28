/*
 * Carries a log call from its call site to the one pipeline installed for the process. The level
 * helpers only fix the level and pass everything else on to log_event. A pipeline is asked through
 * enabled about a level and target, and receives the event itself through write as a LogEvent that
 * borrows its text and fields.
 */
#pragma once
// The client's structured-logging facade. Every event has a level, a target below pelio_lib
// (such as "pelio_lib::tray"), a message and optional named fields. Until a pipeline is
// installed (init_logger) every event is dropped.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace pelio {

// Numbered by rising severity, Trace 0 to Error 4, the reverse of verbosity() in logger.cpp, so a
// filter's limit cannot be compared with these values directly.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// format_console pads with 5 - size(), one space for INFO; a name longer than five characters
// would wrap that unsigned subtraction.
std::string_view log_level_name(LogLevel level);  // "TRACE" .. "ERROR"

struct LogField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  std::string name;
  Value value;
  LogField(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  // Without this overload a string literal would pick the bool constructor, since pointer to bool
  // is a standard conversion and beats the one to std::string.
  LogField(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  LogField(std::string n, bool v) : name(std::move(n)), value(v) {}
  LogField(std::string n, int v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  // Each integer width has its own constructor because std::int64_t and std::size_t name different
  // types across platforms, and a missing one makes the call ambiguous.
  LogField(std::string n, long v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string n, long long v) : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string n, unsigned v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string n, unsigned long v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string n, unsigned long long v) : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
  LogField(std::string n, double v) : name(std::move(n)), value(v) {}
};

// The views and the field list point into the caller's arguments and are good only during the log
// call; a pipeline that queues events must copy them.
struct LogEvent {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<LogField> fields;
  std::source_location location;
};

// A pipeline decides what happens to events: filter, format, write.
class LogPipeline {
 public:
  virtual ~LogPipeline() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(const LogEvent& event) = 0;
};

// Installs the process-wide pipeline. Passing nullptr removes it (tests only).
void install_log_pipeline(std::shared_ptr<LogPipeline> pipeline);
std::shared_ptr<LogPipeline> current_log_pipeline();

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {},
               std::source_location location = std::source_location::current());

inline void log_trace(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {},
                      std::source_location location = std::source_location::current()) {
  // The default location is evaluated where the helper is called; passing it on explicitly keeps
  // log_event from recording a line of this header.
  log_event(LogLevel::Trace, target, message, fields, location);
}
inline void log_debug(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {},
                      std::source_location location = std::source_location::current()) {
  log_event(LogLevel::Debug, target, message, fields, location);
}
inline void log_info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {},
                     std::source_location location = std::source_location::current()) {
  log_event(LogLevel::Info, target, message, fields, location);
}
inline void log_warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {},
                     std::source_location location = std::source_location::current()) {
  log_event(LogLevel::Warn, target, message, fields, location);
}
inline void log_error(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {},
                      std::source_location location = std::source_location::current()) {
  log_event(LogLevel::Error, target, message, fields, location);
}

}  // namespace pelio
