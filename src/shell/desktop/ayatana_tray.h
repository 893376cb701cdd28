#pragma once
// The tray icon as a status-notifier item (Ayatana AppIndicator). Such an item shows its menu on
// any click, so its icon reports no click events of its own; its menu entries are real GTK menu
// items, which activate_entry() can trigger as a click would.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/tray.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace pelio::desktop {

class AyatanaTray final : public TrayBackend {
 public:
  // `identifier` makes the item's id unique among the programs of the session.
  explicit AyatanaTray(std::string identifier);
  ~AyatanaTray() override;

  std::expected<void, std::string> create(const TrayIconSpec& icon, TrayMenuHandler on_menu,
                                          TrayIconHandler on_icon) override;

  // Activates the menu entry `id` as a click on it would; false when there is none.
  bool activate_entry(const std::string& id);
  // Hands an icon event to the icon handler, as a host that reports clicks would.
  void send_icon_event(const TrayIconEvent& event);

  bool created() const { return indicator_ != nullptr; }

 private:
  struct Entry {
    std::string id;
    GtkWidget* item = nullptr;
  };
  std::string identifier_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<Entry> entries_;
  std::filesystem::path icon_dir_;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
};

}  // namespace pelio::desktop
