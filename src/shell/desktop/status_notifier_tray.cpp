/*
 * Puts an icon in the desktop's tray by exporting a StatusNotifierItem object and its menu on the
 * session bus. create() builds the menu, the pixmaps and an icon file, exports the object, then
 * asks for a bus name and watches for the tray's watcher; registration goes out once both are
 * there, in whichever order they come. Clicks from the host arrive through Calls and go to the
 * icon handler, while choices from the host's menu and from the local popup both end in the menu
 * handler. The bus callbacks hold a raw tray pointer, so the destructor withdraws them before the
 * tray's memory goes.
 */
#include "shell/desktop/status_notifier_tray.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "platform/process_id.h"
#include "utils/log.h"

namespace pelio::desktop {
namespace {

constexpr std::string_view log_target = "pelio_lib::tray";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach the handlers, which is
// why method() can unpack two integers without testing the argument types. A property added or
// retyped here needs a value of the same type in property().
constexpr const char* introspection = R"XML(<node>
  <interface name='org.kde.StatusNotifierItem'>
    <property name='Category' type='s' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Title' type='s' access='read'/>
    <property name='Status' type='s' access='read'/>
    <property name='WindowId' type='i' access='read'/>
    <property name='IconThemePath' type='s' access='read'/>
    <property name='IconName' type='s' access='read'/>
    <property name='IconPixmap' type='a(iiay)' access='read'/>
    <property name='OverlayIconName' type='s' access='read'/>
    <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionIconName' type='s' access='read'/>
    <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
    <property name='AttentionMovieName' type='s' access='read'/>
    <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
    <property name='ItemIsMenu' type='b' access='read'/>
    <property name='Menu' type='o' access='read'/>
    <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
    <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>
    <method name='ProvideXdgActivationToken'><arg name='token' type='s' direction='in'/></method>
    <signal name='NewTitle'/>
    <signal name='NewIcon'/>
    <signal name='NewAttentionIcon'/>
    <signal name='NewOverlayIcon'/>
    <signal name='NewToolTip'/>
    <signal name='NewStatus'><arg name='status' type='s'/></signal>
  </interface>
</node>)XML";

// The sides at which the icon goes to hosts that draw pixels rather than look up a name.
constexpr int pixmap_sides[] = {16, 22, 24, 32, 48, 64};

// Returns a reference the caller must release, or null when the bytes do not decode.
GdkPixbuf* decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != FALSE;
  // The close stands before "&& ok" so that it runs even after a failed write: a loader has to be
  // closed before its last reference goes. Closing also reports data that ended too early.
  ok = (gdk_pixbuf_loader_close(loader, nullptr) != FALSE) && ok;
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the image it hands out, so a reference is taken before the loader is released.
  if (image != nullptr) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

// The icon as the item's pixmaps: each side's image as ARGB32 in network byte order.
GVariant* icon_pixmaps(GdkPixbuf* image) {
  // The caller gets a full reference, not a floating one, because the same value is handed out
  // again on later property reads. A side that cannot be scaled is left out and the others still
  // go.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const int side : pixmap_sides) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, side, side, GDK_INTERP_HYPER);
    if (scaled == nullptr) continue;
    // The copy loop below reads four bytes per pixel, so an image without alpha gets an opaque
    // alpha channel first. Both branches yield a reference of their own, which lets the scaled
    // image be released next.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    g_object_unref(scaled);
    if (rgba == nullptr) continue;
    // Rows in a pixbuf may be padded, so the source is stepped by its row stride while the output
    // is packed tight: side 16 gives 16 * 16 * 4 = 1024 bytes.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string argb(static_cast<std::size_t>(side) * side * 4, '\0');
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        char* out = argb.data() + (static_cast<std::size_t>(y) * side + x) * 4;
        // GdkPixbuf stores R, G, B, A; the item wants A, R, G, B. A pixel 10 20 30 FF becomes FF
        // 10 20 30. Writing single bytes keeps the order the same on machines of either
        // endianness.
        out[0] = static_cast<char>(p[3]);
        out[1] = static_cast<char>(p[0]);
        out[2] = static_cast<char>(p[1]);
        out[3] = static_cast<char>(p[2]);
      }
    }
    g_object_unref(rgba);
    g_variant_builder_add(&builder, "(ii@ay)", side, side,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// An empty array has no element to take its type from, so the element type is named.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A menu label as the menu protocol reads it: an underscore marks the next letter as the access
// key there, so one meant as a letter is doubled.
std::string menu_label(std::string_view label) {
  // For example "a_b" becomes "a__b", which the host shows as "a_b". The popup does not need this,
  // since its entries are made from plain labels that give underscores no meaning.
  std::string out;
  for (const char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

constexpr std::string_view icon_folder_prefix = "pelio-tray-";

// The icon folders of earlier runs that ended without removing theirs (killed, crashed). Each
// run's folder names its process ("pelio-tray-PID-XXXXXX"): a folder whose process is gone is
// removed; one of a process that runs, or of another form, is left alone.
void remove_stale_icon_folders(const std::filesystem::path& temp) {
  std::error_code error;
  // A folder that cannot be opened gives an empty iteration, so cleaning up is quietly skipped and
  // the tray is still created.
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(icon_folder_prefix)) continue;
    const std::string rest = name.substr(icon_folder_prefix.size());
    // With the prefix cut off, "4321-AbC123" has its dash at 4 and gives the process number
    // "4321". A name with no dash, or with nothing before it, is of another form.
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    const std::string pid = rest.substr(0, dash);
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code checked;
    // An error while looking counts as a running process, so a folder goes only when its process
    // is known to be absent. A number taken over by a new process also keeps the old folder.
    if (std::filesystem::exists("/proc/" + pid, checked) || checked) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
  }
}

// What a menu entry's handler knows: its id, and the tray while it lasts.
struct ActivateData {
  // Points to a pointer to the tray, not to the tray itself: locking it tells a late handler
  // whether the tray is still there, and the handler does nothing if not.
  std::weak_ptr<StatusNotifierTray*> tray;
  std::string id;
};

}  // namespace

// The bus's calls to the item and the watcher's comings and goings.
struct StatusNotifierTray::Calls {
  // Handles each method the interface declares. Activate, SecondaryActivate and ContextMenu become
  // left, middle and right clicks, reported as button releases; Scroll and
  // ProvideXdgActivationToken are just answered.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer raw) {
    auto* self = static_cast<StatusNotifierTray*>(raw);
    // The name is copied and the coordinates are unpacked before the reply, because replying gives
    // up this handler's hold on the invocation they came with.
    const std::string name = method;
    const bool click = name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu";
    gint32 x = 0;
    gint32 y = 0;
    // The (ii) signature fits just the three click methods: Scroll carries an integer and a
    // string, and the token call a single string.
    if (click) g_variant_get(params, "(ii)", &x, &y);
    // Answered first: what a click does may end the program before another reply went out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!click) return;  // scrolling and an activation token change nothing here
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::Click;
    event.state = ButtonState::Up;
    event.button = name == "Activate"            ? MouseButton::Left
                   : name == "SecondaryActivate" ? MouseButton::Middle
                                                 : MouseButton::Right;
    if (self->on_icon_) self->on_icon_(event);
    // The icon handler has already heard of the right click; the popup then opens at the place the
    // host named.
    if (name == "ContextMenu") self->popup_at(x, y);
  }

  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer raw) {
    return static_cast<StatusNotifierTray*>(raw)->property(property);
  }

  // One of two triggers for registration. The other is watcher_appeared(), and whichever comes
  // second finds both flags set and sends the call.
  static void name_acquired(GDBusConnection*, const gchar*, gpointer raw) {
    auto* self = static_cast<StatusNotifierTray*>(raw);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  // Also reached when the name was never gained, since create() asks not to be queued for it.
  // Clearing the flag keeps a watcher that appears later from being given a name this process does
  // not own.
  static void name_lost(GDBusConnection* bus, const gchar* name, gpointer raw) {
    // Without a connection the bus itself has gone, and the rest of the program says so.
    if (bus != nullptr) log_warn(log_target, "The tray icon's bus name is taken", {{"name", name}});
    static_cast<StatusNotifierTray*>(raw)->name_owned_ = false;
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer raw) {
    auto* self = static_cast<StatusNotifierTray*>(raw);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  // The bus name and the exported object stay as they are, so a returning watcher needs no more
  // than a new registration.
  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer raw) {
    static_cast<StatusNotifierTray*>(raw)->watcher_present_ = false;
  }

  // Works without the tray pointer, since the reply may come after the tray has been destroyed. A
  // cancelled call is the destructor's doing and is not logged; other errors leave the icon
  // exported but not taken by the watcher.
  static void registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log_warn(log_target, "The tray's watcher did not take the icon", {{"error", error->message}});
    }
    g_error_free(error);
  }

  // The id and the weak pointer are copied into a record of their own, because the ActivateData
  // belongs to the signal connection and is deleted with it, possibly before the idle callback
  // runs.
  static void item_activated(DbusmenuMenuitem*, guint, gpointer raw) {
    auto* data = static_cast<ActivateData*>(raw);
    // Run once the host's call is answered: the entry may end the program.
    struct Pending {
      std::weak_ptr<StatusNotifierTray*> tray;
      std::string id;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer pending_raw) -> gboolean {
          auto* pending = static_cast<Pending*>(pending_raw);
          // Checked again here, as the tray may have gone between the click and this turn of the
          // loop.
          if (auto alive = pending->tray.lock(); alive && (*alive)->on_menu_) (*alive)->on_menu_(pending->id);
          return G_SOURCE_REMOVE;
        },
        new Pending{data->tray, data->id}, [](gpointer pending_raw) { delete static_cast<Pending*>(pending_raw); });
  }

  // Sends a choice in the local popup through activate_entry(), so it raises the same event on the
  // protocol's menu item and reaches the handler by the same path as a choice made in the host's
  // menu.
  static void popup_entry_activated(GtkMenuItem*, gpointer raw) {
    auto* data = static_cast<ActivateData*>(raw);
    if (auto alive = data->tray.lock()) (*alive)->activate_entry(data->id);
  }
};

StatusNotifierTray::StatusNotifierTray(GDBusConnection* bus, std::string identifier,
                                       std::function<std::uint32_t()> window_id)
    : bus_(bus), identifier_(std::move(identifier)), window_id_(std::move(window_id)) {
  // A null bus is accepted here; create() is what reports it as an error.
  if (bus_ != nullptr) g_object_ref(bus_);
}

StatusNotifierTray::~StatusNotifierTray() {
  if (cancellable_ != nullptr) {
    // Ends a registration call still waiting for its answer; its callback then sees the cancelled
    // error and stays silent.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (object_id_ != 0) {
    // The host is told that the item has gone passive while the object is still exported, and a
    // host that reads Status in answer would get the same value.
    status_ = "Passive";
    g_dbus_connection_emit_signal(bus_, nullptr, status_notifier_item_path, item_interface, "NewStatus",
                                  g_variant_new("(s)", status_.c_str()), nullptr);
  }
  // The watch, the name and the object were all registered with this tray as their raw data, so
  // they are withdrawn before the members they use are released.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (server_ != nullptr) g_object_unref(server_);
  if (root_ != nullptr) g_object_unref(root_);
  if (popup_ != nullptr) {
    // The popup was sunk in create(), so it has a reference of its own: destroying it drops its
    // entries and their handler data, and the unref then frees the widget.
    gtk_widget_destroy(popup_);
    g_object_unref(popup_);
  }
  if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
  // Released last, because the signal and the unregistering above still use the connection.
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Steps run from local to public: handlers and menus, then the image, then the icon file, and the
// bus registrations at the end, so a host that finds the item can already read its values. An
// early error return leaves what was built so far in the members, where the destructor releases
// it.
std::expected<void, std::string> StatusNotifierTray::create(const TrayIconSpec& icon, TrayMenuHandler on_menu,
                                                            TrayIconHandler on_icon) {
  if (created()) return std::unexpected("the tray icon exists already");
  on_menu_ = std::move(on_menu);
  on_icon_ = std::move(on_icon);
  id_ = identifier_ + "-" + icon.id;
  // The icon's name is a file name in the item's theme folder: a plain one, as icon names go
  // (some lookups take what follows a dot for a file type).
  icon_name_ = id_;
  for (char& c : icon_name_) {
    // For example "a.b-c" becomes "a_b-c". The ASCII test does not depend on the locale, so bytes
    // of non-ASCII letters turn into underscores too.
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') c = '_';
  }
  title_ = icon.tooltip;

  // The menu twice over: for the host to draw (the menu protocol) and as a popup of our own.
  root_ = dbusmenu_menuitem_new();
  popup_ = gtk_menu_new();
  // A new widget's reference is floating; sinking it makes the popup this object's own, as it has
  // no parent to hold it.
  g_object_ref_sink(popup_);
  for (const auto& entry : icon.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    GtkWidget* popup_item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (item == nullptr || popup_item == nullptr) return std::unexpected("failed to create the tray menu entry " + entry.id);
    // Separators get no handler and no place in entries_, so they cannot be activated by id.
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.label).c_str());
      const auto forget = [](gpointer raw, GClosure*) { delete static_cast<ActivateData*>(raw); };
      // The host's item and the popup's entry each get their own ActivateData, since each
      // connection deletes its copy through "forget" when it is dropped.
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(Calls::item_activated),
                            new ActivateData{self_, entry.id}, forget, GConnectFlags(0));
      g_signal_connect_data(popup_item, "activate", G_CALLBACK(Calls::popup_entry_activated),
                            new ActivateData{self_, entry.id}, forget, GConnectFlags(0));
      // The item is stored without a reference of its own; it stays valid because root_ holds it
      // as a child until the destructor.
      entries_.push_back({entry.id, item});
    }
    dbusmenu_menuitem_child_append(root_, item);
    g_object_unref(item);  // the root holds it
    gtk_menu_shell_append(GTK_MENU_SHELL(popup_), popup_item);
    gtk_widget_show(popup_item);
  }

  // The image is part of the build: one that does not decode is a defect, not a run-time state.
  GdkPixbuf* image = decode_png(icon.png);
  if (image == nullptr) {
    std::fputs("Failed to load tray icon\n", stderr);
    std::abort();
  }
  pixmaps_ = icon_pixmaps(image);
  g_object_unref(image);

  // The menu and its handlers are already in place at this point, so activate_entry() works even
  // when there is no session bus.
  if (bus_ == nullptr) return std::unexpected("no session bus for the tray icon");

  // Hosts that look the icon up by name find it as a file in the item's own icon folder.
  remove_stale_icon_folders(g_get_tmp_dir());
  // The shape has to match what remove_stale_icon_folders() parses: prefix, process number, dash,
  // random part. For process 4321 the name ends in "4321-" and six characters filled in by GLib.
  const std::string folder_template =
      std::string(icon_folder_prefix) + std::to_string(platform::current_process_id()) + "-XXXXXX";
  char* dir = g_dir_make_tmp(folder_template.c_str(), nullptr);
  if (dir == nullptr) return std::unexpected("cannot create a folder for the tray icon");
  icon_dir_ = dir;
  g_free(dir);
  {
    // The PNG goes out as it came, not re-encoded. The file is named after icon_name_, so that
    // IconThemePath and IconName together lead to it, and the enclosing block closes it before the
    // item is exported.
    std::ofstream out(icon_dir_ / (icon_name_ + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(icon.png.data()), static_cast<std::streamsize>(icon.png.size()));
    if (!out) return std::unexpected("cannot write the tray icon");
  }

  // Served at the same path that the Menu property gives to hosts.
  server_ = dbusmenu_server_new(status_notifier_menu_path);
  dbusmenu_server_set_root(server_, root_);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
  if (node == nullptr) {
    const std::string text = error != nullptr ? error->message : "bad interface description";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot describe the tray icon: " + text);
  }
  // The third slot, the setter, is null because the interface declares all its properties
  // read-only.
  static const GDBusInterfaceVTable vtable = {Calls::method, Calls::get, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(bus_, status_notifier_item_path, node->interfaces[0], &vtable, this,
                                                 nullptr, &error);
  // The registration keeps its own reference to the interface description, so the parsed node can
  // go whether or not it succeeded.
  g_dbus_node_info_unref(node);
  if (object_id_ == 0) {
    const std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("cannot create the tray icon: " + text);
  }

  cancellable_ = g_cancellable_new();
  // Process 4321 asks for "org.kde.StatusNotifierItem-4321-1". Without queueing, a name already
  // taken is reported to name_lost() at once instead of being waited for.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(platform::current_process_id()) + "-1";
  name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          Calls::name_acquired, Calls::name_lost, this, nullptr);
  // A watcher that starts (or starts again, after its panel restarted) gets the item anew.
  watch_id_ = g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             Calls::watcher_appeared, Calls::watcher_vanished, this, nullptr);
  return {};
}

void StatusNotifierTray::register_with_watcher() {
  // Called by both triggers and does nothing until both conditions hold: the watcher is given the
  // bus name, which leads nowhere until this process owns it.
  if (!name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(bus_, watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         cancellable_, Calls::registered, nullptr);
}

// Each branch returns a value whose reference passes to GDBus. Fresh values are floating and are
// simply taken over; the shared pixmaps_ needs an added reference, or the first read would use up
// the tray's own.
GVariant* StatusNotifierTray::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(id_.c_str());
  if (name == "Title") return g_variant_new_string(title_.c_str());
  if (name == "Status") return g_variant_new_string(status_.c_str());
  // Asked anew on every read, so the answer follows the window as it is now; 0 stands for no
  // window.
  if (name == "WindowId") return g_variant_new_int32(static_cast<gint32>(window_id_ ? window_id_() : 0));
  if (name == "IconThemePath") return g_variant_new_string(icon_dir_.c_str());
  if (name == "IconName") return g_variant_new_string(icon_name_.c_str());
  if (name == "IconPixmap") return g_variant_ref(pixmaps_);
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), title_.c_str(), "");
  // False tells the host that the item has an action besides its menu, so a primary click should
  // arrive as Activate.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(status_notifier_menu_path);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  return g_variant_new_string("");  // the overlay and attention icons and the attention movie: none
}

// A known id raises the item's "clicked" event, and the handler runs on a later turn of the main
// loop through item_activated(). An unknown id reaches the handler directly, before this returns.
// False means that the id is unknown and no handler is set.
bool StatusNotifierTray::activate_entry(const std::string& id) {
  for (const auto& entry : entries_) {
    if (entry.id == id) {
      dbusmenu_menuitem_handle_event(entry.item, "clicked", nullptr, 0);
      return true;
    }
  }
  if (on_menu_) {
    on_menu_(id);  // an entry the menu does not have reaches the handler as any id would
    return true;
  }
  return false;
}

// Does nothing until create() has built the popup.
void StatusNotifierTray::popup_at(int x, int y) {
  if (popup_ == nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    // The host names a place on the screen: the menu opens with its corner there.
    const GdkRectangle place{x, y, 1, 1};
    // The place is a 1 by 1 rectangle in root window coordinates, and the menu's top left corner
    // is set on its top left corner.
    gtk_menu_popup_at_rect(GTK_MENU(popup_), gdk_get_default_root_window(), &place, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    // Off X11 there is no root window to place the menu against, so the host's coordinates are
    // dropped and the pointer decides.
    gtk_menu_popup_at_pointer(GTK_MENU(popup_), nullptr);
  }
}

}  // namespace pelio::desktop
