#pragma once
// The actions of the desktop plugins that reach outside the program: opening a URL with the
// system's handler, showing a file in the file manager, a desktop notification. A test run
// records them instead of performing them.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelio {

class SystemEffects {
 public:
  virtual ~SystemEffects() = default;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;
};

struct RecordedEffect {
  std::string kind;  // "open_url", "reveal_item", "notify"
  std::string target;
  std::string detail;
};

// The effects where there is no window (the loopback bridge): URLs and the file manager as the
// window does them; desktop notifications belong to the window's application and are refused.
std::shared_ptr<SystemEffects> headless_system_effects();

class RecordingEffects final : public SystemEffects {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
  std::vector<RecordedEffect> recorded() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEffect> recorded_;
};

}  // namespace pelio
