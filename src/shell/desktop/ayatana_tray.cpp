/*
 * Puts one icon with a menu into the system tray. create() stores the handlers, builds the GTK
 * menu, proves that the image decodes, writes it to a temporary folder named after this process
 * and then points the indicator at that file. A click on a menu entry and activate_entry() both go
 * through the item's "activate" signal to the menu handler. The destructor hides the indicator,
 * drops the references and removes the folder.
 */
#include "shell/desktop/ayatana_tray.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/process_id.h"

namespace pelio::desktop {
namespace {

// One heap copy per menu item, owned by its signal connection, which deletes it when the
// connection goes. The tray pointer is not owned, so it is valid only while the tray lives.
struct ActivateData {
  AyatanaTray* tray;
  std::string id;
};

bool png_decodes(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
  // The loader must be closed before its last reference goes, so close runs even after a failed
  // write. Its result counts too, since a truncated image may show up only here.
  ok = (gdk_pixbuf_loader_close(loader, nullptr) != FALSE) && ok;
  ok = ok && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return ok;
}

constexpr std::string_view icon_folder_prefix = "pelio-tray-";

// The icon folders of earlier runs that ended without removing theirs (killed, crashed). Each
// run's folder names its process ("pelio-tray-PID-XXXXXX"): a folder whose process is gone is
// removed; one of a process that runs, or of another form, is left alone.
void remove_stale_icon_folders(const std::filesystem::path& temp) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(icon_folder_prefix)) continue;
    const std::string rest = name.substr(icon_folder_prefix.size());
    // For "pelio-tray-4121-Ab12Cd" the rest is "4121-Ab12Cd", the dash is at 4 and the process id
    // is "4121". A name with nothing before the dash is skipped.
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    const std::string pid = rest.substr(0, dash);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code checked;
    // A failed check counts as a running process, so a folder is kept when in doubt.
    if (std::filesystem::exists("/proc/" + pid, checked) || checked) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
  }
}

}  // namespace

AyatanaTray::AyatanaTray(std::string identifier) : identifier_(std::move(identifier)) {}

AyatanaTray::~AyatanaTray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) g_object_unref(menu_);
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

std::expected<void, std::string> AyatanaTray::create(const TrayIconSpec& icon, TrayMenuHandler on_menu,
                                                     TrayIconHandler on_icon) {
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);

  menu_ = gtk_menu_new();
  // Takes a reference of our own, which the destructor drops.
  g_object_ref_sink(menu_);
  for (const auto& entry : icon.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (item == nullptr) return std::unexpected("failed to create the tray menu entry " + entry.id);
    if (!entry.separator) {
      auto* data = new ActivateData{this, entry.id};
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer raw) {
            auto* d = static_cast<ActivateData*>(raw);
            if (d->tray->on_menu_) d->tray->on_menu_(d->id);
          }),
          data, [](gpointer raw, GClosure*) { delete static_cast<ActivateData*>(raw); }, GConnectFlags(0));
      // The item pointer is borrowed from the menu. Separators are not recorded, so
      // activate_entry() does not find them.
      entries_.push_back({entry.id, item});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }

  // The image is part of the build: one that does not decode is a defect, not a run-time state.
  if (!png_decodes(icon.png)) {
    std::fputs("Failed to load tray icon\n", stderr);
    std::abort();
  }
  // A status-notifier item takes its icon by file: the image goes to a private folder.
  remove_stale_icon_folders(g_get_tmp_dir());
  const std::string folder_template =
      std::string(icon_folder_prefix) + std::to_string(platform::current_process_id()) + "-XXXXXX";
  char* dir = g_dir_make_tmp(folder_template.c_str(), nullptr);
  if (dir == nullptr) return std::unexpected("cannot create a folder for the tray icon");
  // Stored before the file is written, so that the destructor removes the folder even when a later
  // step fails.
  icon_dir_ = dir;
  g_free(dir);
  const auto icon_path = icon_dir_ / (icon.id + ".png");
  {
    // The inner scope closes the stream before the indicator is given the path.
    std::ofstream out(icon_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(icon.png.data()), static_cast<std::streamsize>(icon.png.size()));
    if (!out) return std::unexpected("cannot write the tray icon");
  }

  indicator_ = app_indicator_new((identifier_ + "-" + icon.id).c_str(), icon_path.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator_ == nullptr) return std::unexpected("cannot create the tray icon");
  app_indicator_set_icon_full(indicator_, icon_path.c_str(), icon.tooltip.c_str());
  app_indicator_set_title(indicator_, icon.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Made active last, so the item appears with its icon, title and menu already set.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// The first entry with the id wins, and its handler runs through the GTK signal. False is returned
// only when no entry matches and no menu handler is set.
bool AyatanaTray::activate_entry(const std::string& id) {
  for (const auto& entry : entries_) {
    if (entry.id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(entry.item));
      return true;
    }
  }
  if (on_menu_) {
    on_menu_(id);  // an entry the menu does not have reaches the handler as any id would
    return true;
  }
  return false;
}

void AyatanaTray::send_icon_event(const TrayIconEvent& event) {
  if (on_icon_) on_icon_(event);
}

}  // namespace pelio::desktop
