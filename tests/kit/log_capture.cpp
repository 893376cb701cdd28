#include "kit/log_capture.h"

namespace pelio::test {

struct LogCapture::Pipeline : LogPipeline {
  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(const LogEvent& event) override {
    std::lock_guard lock(mutex);
    lines.push_back(CapturedLine{event.level, std::string(event.target), std::string(event.message)});
  }
};

LogCapture::LogCapture() : pipeline_(std::make_shared<Pipeline>()) { install_log_pipeline(pipeline_); }

LogCapture::~LogCapture() { install_log_pipeline(nullptr); }

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(pipeline_->mutex);
  return pipeline_->lines;
}

std::vector<std::string> LogCapture::messages(LogLevel min_level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    if (line.level >= min_level) out.push_back(line.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(pipeline_->mutex);
  pipeline_->lines.clear();
}

}  // namespace pelio::test
