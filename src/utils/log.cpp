#include "utils/log.h"

#include <atomic>
#include <mutex>

namespace pelio {
namespace {
// The installed pipeline lives until the process ends, like the runtime: a detached worker may
// still log while static destructors run at exit, and found a destroyed pipeline then.
struct PipelineSlot {
  std::mutex mutex;
  std::shared_ptr<LogPipeline> pipeline;
};

PipelineSlot& slot() {
  static PipelineSlot* installed_slot = new PipelineSlot();
  return *installed_slot;
}

std::atomic<bool> installed{false};
}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

void install_log_pipeline(std::shared_ptr<LogPipeline> next) {
  PipelineSlot& current = slot();
  std::lock_guard lock(current.mutex);
  current.pipeline = std::move(next);
  installed.store(current.pipeline != nullptr, std::memory_order_release);
}

std::shared_ptr<LogPipeline> current_log_pipeline() {
  PipelineSlot& current = slot();
  std::lock_guard lock(current.mutex);
  return current.pipeline;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields, std::source_location location) {
  if (!installed.load(std::memory_order_acquire)) return;
  auto current = current_log_pipeline();
  if (!current || !current->enabled(level, target)) return;
  current->write(LogEvent{level, target, message, fields, location});
}

}  // namespace pelio
