/*
 * Two ways to carry out the plugins' outside actions behind one interface: one passes them to the
 * platform functions, the other only appends them to a list and reports success. The list is
 * guarded by a mutex, so actions may arrive from several threads.
 */
#include "shell/system_effects.h"

#include "platform/file_manager.h"
#include "platform/url_opener.h"

namespace pelio {
namespace {

class HeadlessEffects final : public SystemEffects {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    return platform::open_url_with_default_handler(url);
  }
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    return platform::reveal_in_file_manager(path);
  }
  std::expected<void, std::string> notify(const std::string&, const std::string&) override {
    return std::unexpected("desktop notifications need the application window");
  }
};

}  // namespace

std::shared_ptr<SystemEffects> headless_system_effects() { return std::make_shared<HeadlessEffects>(); }

// The answer is success whatever the URL, so a caller's failure path is not reached through this
// class.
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

// Returns a copy made under the lock; later actions do not change it.
std::vector<RecordedEffect> RecordingEffects::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

}  // namespace pelio
