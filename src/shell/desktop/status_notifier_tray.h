#pragma once
// The tray icon as a status-notifier item of our own: the object org.kde.StatusNotifierItem at
// /StatusNotifierItem under the bus name "org.kde.StatusNotifierItem-PID-1", registered with the
// session's org.kde.StatusNotifierWatcher (again whenever a watcher appears anew), and its menu as
// a com.canonical.dbusmenu object that the host draws. The host's calls come here: Activate (a
// left click) and SecondaryActivate (a middle click) reach the icon handler as clicks of those
// buttons, ContextMenu (a right click, from a host that draws no menu of its own) as a right click
// that also opens the same menu as a popup at the place the host names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/tray.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;
typedef struct _GVariant GVariant;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace pelio::desktop {

inline constexpr const char* status_notifier_item_path = "/StatusNotifierItem";
inline constexpr const char* status_notifier_menu_path = "/StatusNotifierItem/Menu";

class StatusNotifierTray final : public TrayBackend {
 public:
  // `identifier` makes the item's id unique among the programs of the session; `window_id` gives
  // the main window's id on the display for the item's WindowId (0 when it has none).
  StatusNotifierTray(GDBusConnection* bus, std::string identifier, std::function<std::uint32_t()> window_id);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  std::expected<void, std::string> create(const TrayIconSpec& icon, TrayMenuHandler on_menu,
                                          TrayIconHandler on_icon) override;

  // Activates the menu entry `id` as a click on it in the host's menu would; false when there is
  // none.
  bool activate_entry(const std::string& id);
  // The popup menu that ContextMenu opens (null before create()).
  GtkWidget* popup_menu() const { return popup_; }

  bool created() const { return object_id_ != 0; }

  struct Calls;

 private:
  struct Entry {
    std::string id;
    DbusmenuMenuitem* item = nullptr;
  };
  void register_with_watcher();
  void popup_at(int x, int y);
  GVariant* property(const std::string& name) const;

  GDBusConnection* bus_ = nullptr;
  std::string identifier_;
  std::function<std::uint32_t()> window_id_;
  std::string bus_name_;
  std::string id_;
  std::string icon_name_;
  std::string title_;
  std::string status_ = "Active";
  std::filesystem::path icon_dir_;
  GVariant* pixmaps_ = nullptr;  // a(iiay), the icon at the sizes hosts draw
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<Entry> entries_;
  GtkWidget* popup_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  unsigned object_id_ = 0;
  unsigned name_id_ = 0;
  unsigned watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
  // Tells work queued for later that the tray has gone.
  std::shared_ptr<StatusNotifierTray*> self_ = std::make_shared<StatusNotifierTray*>(this);
};

}  // namespace pelio::desktop
