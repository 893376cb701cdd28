/*
 * Carries out the plugins' effects on the real desktop: URLs and file paths go straight to the
 * platform helpers, and notifications go out through the GApplication.
 */
#include "shell/desktop/real_effects.h"

#include <gio/gio.h>

#include "platform/file_manager.h"
#include "platform/url_opener.h"

namespace pelio::desktop {
namespace {

class RealEffects final : public SystemEffects {
 public:
  explicit RealEffects(GApplication* app) : app_(app) {}

  std::expected<void, std::string> open_url(const std::string& url) override {
    return platform::open_url_with_default_handler(url);
  }

  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override {
    return platform::reveal_in_file_manager(path);
  }

  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
    GNotification* notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    // With no id, a new notification does not replace an earlier one; the call reports no failure,
    // so notify() returns success.
    g_application_send_notification(app_, nullptr, notification);
    g_object_unref(notification);
    return {};
  }

 private:
  // Borrowed: no reference is taken, so the application must outlive this object.
  GApplication* app_;
};

}  // namespace

std::unique_ptr<SystemEffects> real_system_effects(GApplication* app) { return std::make_unique<RealEffects>(app); }

}  // namespace pelio::desktop
