#include "shell/system_effects.h"

namespace pelio {

std::expected<void, std::string> RecordingEffects::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  recorded_.push_back({"open_url", url, {}});
  return {};
}

std::expected<void, std::string> RecordingEffects::reveal_item(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  recorded_.push_back({"reveal_item", path.string(), {}});
  return {};
}

std::expected<void, std::string> RecordingEffects::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  recorded_.push_back({"notify", title, body});
  return {};
}

std::vector<RecordedEffect> RecordingEffects::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace pelio
