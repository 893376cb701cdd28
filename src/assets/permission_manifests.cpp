/*
 * Builds the fixed catalogue of permissions and permission sets for the framework groups and
 * plugins, from which a window's grants are resolved. All manifests but core start from a plain
 * command list: paired_manifest derives an allow and a deny permission per command, and the
 * default set lists what is granted under the name default. The fs and opener manifests add
 * scopes, and fs also adds broader command groups and sets per base folder. Sets refer to their
 * members by text alone and nothing here checks those texts, so a misspelled member only shows up
 * when a capability that reaches it is resolved.
 */
#include "assets/permission_manifests.h"

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

namespace pelio {
namespace {

using Names = std::initializer_list<std::string_view>;

// c -> c with "_" as "-": read_text_file -> read-text-file; camelCase names stay as they are.
std::string identifier_part(std::string_view command) {
  std::string part(command);
  for (char& c : part) {
    if (c == '_') c = '-';
  }
  return part;
}

// Copies the views into owned strings, since the list's backing array lives only as long as the
// caller's expression.
std::vector<std::string> strings(Names names) { return {names.begin(), names.end()}; }

void add_permission(PermissionManifest& manifest, Permission permission) {
  // The key is copied from the identifier before the permission is moved into the entry, because a
  // map entry builds its key first. An identifier that already exists keeps its first permission
  // and the new one is dropped.
  manifest.permissions.emplace(permission.identifier, std::move(permission));
}

void add_set(PermissionManifest& manifest, std::string identifier, Names members) {
  manifest.permission_sets.emplace(identifier, PermissionSet{identifier, "", strings(members)});
}

// Every command gets "allow-" and "deny-" permissions that allow or deny it alone.
PermissionManifest paired_manifest(std::span<const std::string_view> commands, std::vector<std::string> default_members) {
  PermissionManifest manifest;
  for (std::string_view command : commands) {
    Permission allow;
    // read_text_file yields allow-read-text-file and deny-read-text-file, while both permissions
    // keep the original command name, which is what a call is matched on.
    allow.identifier = "allow-" + identifier_part(command);
    allow.allowed_commands = {std::string(command)};
    add_permission(manifest, std::move(allow));
    Permission deny;
    deny.identifier = "deny-" + identifier_part(command);
    deny.denied_commands = {std::string(command)};
    add_permission(manifest, std::move(deny));
  }
  // The default members are stored without looking at them. They may name permissions that the
  // caller adds afterwards, as fs does with read-app-specific-dirs-recursive and opener with
  // allow-default-urls.
  manifest.default_set = PermissionSet{"default", "", std::move(default_members)};
  return manifest;
}

PermissionManifest paired_manifest(Names commands, Names default_members) {
  return paired_manifest(std::span(commands.begin(), commands.size()), strings(default_members));
}

// A manifest whose default set is every allow permission, in the order of `commands`.
PermissionManifest paired_manifest_allowing_all(std::span<const std::string_view> commands) {
  std::vector<std::string> defaults;
  // Identifiers must be formed just as in paired_manifest, or the default set would name
  // permissions that do not exist: emit_to gives allow-emit-to in both places.
  for (std::string_view command : commands) defaults.push_back("allow-" + identifier_part(command));
  return paired_manifest(commands, std::move(defaults));
}

// Each text becomes a scope value of its own under the same key, so the four opener patterns give
// four values rather than one value with four patterns.
std::vector<ScopeValue> scope_values(std::string_view key, Names values) {
  std::vector<ScopeValue> out;
  for (std::string_view value : values) out.push_back(ScopeValue{{std::string(key), std::string(value)}});
  return out;
}

// A permission with scope values and no commands: granting it allows no call by itself, but adds
// the values to the scope shared by the whole plugin, whichever permissions granted its commands.
Permission scope_permission(std::string identifier, std::vector<ScopeValue> allowed) {
  Permission permission;
  permission.identifier = std::move(identifier);
  permission.allowed_scopes = std::move(allowed);
  return permission;
}

Permission command_permission(std::string identifier, Names commands) {
  Permission permission;
  permission.identifier = std::move(identifier);
  permission.allowed_commands = strings(commands);
  return permission;
}

// This manifest has no permissions of its own. Each member is split at its last colon, so
// core:path:default means the default set of the manifest core:path, and every group listed here
// needs a manifest of that name in build_manifests.
PermissionManifest core_manifest() {
  PermissionManifest manifest;
  manifest.default_set = PermissionSet{"default", "",
                                       strings({"core:path:default", "core:event:default", "core:window:default",
                                                "core:webview:default", "core:app:default", "core:image:default",
                                                "core:resources:default", "core:menu:default", "core:tray:default"})};
  return manifest;
}

// Commands and default members are separate lists: adding a command creates its two permissions
// but does not allow it by default. The names in the second list must be the hyphenated forms of
// the first; resolving fails on one that matches nothing.
PermissionManifest window_manifest() {
  return paired_manifest(
      {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
       "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
       "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
       "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
       "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
       "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
       "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
       "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
       "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
       "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
       "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
       "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
      // The default set allows queries only, apart from toggling maximise.
      {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
       "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
       "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
       "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
       "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
       "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"});
}

PermissionManifest webview_manifest() {
  return paired_manifest(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
       "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
       "webview_hide", "webview_position", "webview_show", "webview_size"},
      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"});
}

// The array length is written out: a surplus name does not compile, but a missing one leaves an
// empty string at the end, from which an empty command and the identifier allow- would be made.
// Change the number together with the list; the arrays below work the same way.
constexpr std::array<std::string_view, 16> notification_commands = {
    "batch",          "cancel",         "check_permissions",     "create_channel",    "delete_channel",
    "get_active",     "get_pending",    "is_permission_granted", "list_channels",     "notify",
    "permission_state", "register_action_types", "register_listener", "remove_active", "request_permission",
    "show"};

// The VPN plugin: every command allowed by default, under its camelCase name.
constexpr std::array<std::string_view, 27> vpn_commands = {
    "startVpn",           "stopVpn",           "toggleVpn",
    "getVpnStatus",       "checkVpnPermission", "requestVpnPermission",
    "checkBatteryOptimization", "requestBatteryOptimization", "getPlatformInfo",
    "getInstalledApps",   "getAccessControlSettings", "setAccessControlMode",
    "setAccessControlPackages", "getServiceSettings", "updateServiceSettings",
    "getProxyMode",       "setProxyMode",      "setConfig",
    "checkNotificationPermission", "openNotificationSettings", "testNodeDelay",
    "testAllNodesDelay",  "getProxiesInfo",    "initCore",
    "reloadConfig",       "shareFile",         "openFileInExplorer"};

constexpr std::array<std::string_view, 22> menu_commands = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
    "set_enabled", "set_icon", "set_text", "text"};

constexpr std::array<std::string_view, 11> tray_commands = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};

constexpr std::array<std::string_view, 8> path_commands = {"basename", "dirname", "extname", "is_absolute",
                                                            "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 4> event_commands = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> image_commands = {"from_bytes", "from_path", "new", "rgba", "size"};

struct BaseFolder {
  std::string_view name;
  // A vector, not Names: an initializer_list member of a stored element would point at an array
  // that is gone once the table has been built.
  std::vector<std::string_view> variables;
};

const std::vector<BaseFolder>& fs_base_folders() {
  // Built once on first use; the views refer to string literals and stay valid. Only app has
  // several variables, so its scopes cover five folders at once. A new row yields three scope
  // permissions and six sets without further code.
  static const std::vector<BaseFolder> folders = {
      {"app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"appcache", {"$APPCACHE"}},   {"appconfig", {"$APPCONFIG"}},     {"appdata", {"$APPDATA"}},
      {"applocaldata", {"$APPLOCALDATA"}}, {"applog", {"$APPLOG"}},   {"audio", {"$AUDIO"}},
      {"cache", {"$CACHE"}},         {"config", {"$CONFIG"}},           {"data", {"$DATA"}},
      {"desktop", {"$DESKTOP"}},     {"document", {"$DOCUMENT"}},       {"download", {"$DOWNLOAD"}},
      {"exe", {"$EXE"}},             {"font", {"$FONT"}},               {"home", {"$HOME"}},
      {"localdata", {"$LOCALDATA"}}, {"log", {"$LOG"}},                 {"picture", {"$PICTURE"}},
      {"public", {"$PUBLIC"}},       {"resource", {"$RESOURCE"}},       {"runtime", {"$RUNTIME"}},
      {"temp", {"$TEMP"}},           {"template", {"$TEMPLATE"}},       {"video", {"$VIDEO"}},
  };
  return folders;
}

PermissionManifest fs_manifest() {
  PermissionManifest manifest = paired_manifest(
      {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
       "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek",
       "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"},
      {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  // Two allow permissions cover the commands that go with theirs.
  manifest.permissions["allow-read-text-file-lines"].allowed_commands = {"read_text_file_lines",
                                                                         "read_text_file_lines_next"};
  // operator[] reaches the permission made by paired_manifest and replaces its command list; a
  // misspelled identifier would silently create a new entry instead. The deny permissions are left
  // alone, so deny-write-file still denies only write_file.
  manifest.permissions["allow-write-file"].allowed_commands = {"write_file", "open", "write"};

  // Three scopes and six sets per base folder: "*" admits the folder's direct entries, "**" all.
  for (const BaseFolder& folder : fs_base_folders()) {
    const std::string name(folder.name);
    std::vector<ScopeValue> direct, index, recursive;
    for (std::string_view variable : folder.variables) {
      const std::string v(variable);
      direct.push_back(ScopeValue{{"path", v}});
      direct.push_back(ScopeValue{{"path", v + "/*"}});
      index.push_back(ScopeValue{{"path", v}});
      recursive.push_back(ScopeValue{{"path", v}});
      recursive.push_back(ScopeValue{{"path", v + "/**"}});
    }
    add_permission(manifest, scope_permission("scope-" + name, std::move(direct)));
    add_permission(manifest, scope_permission("scope-" + name + "-index", std::move(index)));
    add_permission(manifest, scope_permission("scope-" + name + "-recursive", std::move(recursive)));
    const std::string scope = "scope-" + name;
    // A set joins a command group with a scope but does not tie them together: read-all is granted
    // without a scope id and the scope goes to the whole fs plugin. Granting allow-download-read
    // therefore also puts $DOWNLOAD into the scope shared with every other fs command the window
    // holds.
    add_set(manifest, "allow-" + name + "-read", {"read-all", scope});
    add_set(manifest, "allow-" + name + "-write", {"write-all", scope});
    // The meta set takes the index scope, which is the folder itself without its entries; only the
    // recursive form below reaches deeper.
    add_set(manifest, "allow-" + name + "-meta", {"read-meta", scope + "-index"});
    add_set(manifest, "allow-" + name + "-read-recursive", {"read-all", scope + "-recursive"});
    add_set(manifest, "allow-" + name + "-write-recursive", {"write-all", scope + "-recursive"});
    add_set(manifest, "allow-" + name + "-meta-recursive", {"read-meta", scope + "-recursive"});
  }
  // The fs default set names this set, so it and both members must exist, or resolving fs with
  // default would fail.
  add_set(manifest, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});

  // read-all is read-files plus read_dir, watch and unwatch. It leaves out size, which read-meta
  // has.
  add_permission(manifest, command_permission("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                                                           "read_text_file_lines", "read_text_file_lines_next",
                                                           "seek", "stat", "lstat", "fstat", "exists", "watch",
                                                           "unwatch"}));
  add_permission(manifest, command_permission("read-files", {"read_file", "read", "open", "read_text_file",
                                                             "read_text_file_lines", "read_text_file_lines_next",
                                                             "seek", "stat", "lstat", "fstat", "exists"}));
  add_permission(manifest, command_permission("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}));
  add_permission(manifest, command_permission("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}));
  // write-all is write-files plus mkdir. Neither holds open, which comes from allow-open,
  // allow-write-file, read-all or read-files, so a window that must open files needs one of those
  // as well.
  add_permission(manifest, command_permission("write-all", {"mkdir", "create", "copy_file", "remove", "rename",
                                                            "truncate", "ftruncate", "write", "write_file",
                                                            "write_text_file"}));
  add_permission(manifest, command_permission("write-files", {"create", "copy_file", "remove", "rename", "truncate",
                                                              "ftruncate", "write", "write_file",
                                                              "write_text_file"}));
  // The last entry of these two names a scope permission among the commands: it is granted like
  // a command and adds no scope value.
  add_permission(manifest, command_permission("create-app-specific-dirs", {"mkdir", "scope-app-index"}));
  add_permission(manifest, command_permission("read-app-specific-dirs-recursive",
                                              {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                               "read_text_file_lines_next", "exists", "scope-app-recursive"}));
  add_permission(manifest, command_permission("scope", {}));
  add_permission(manifest, command_permission("deny-webview-data-linux", {}));
  add_permission(manifest, command_permission("deny-webview-data-windows", {}));
  return manifest;
}

PermissionManifest opener_manifest() {
  // open_path has its two permissions but stays outside the default set.
  PermissionManifest manifest = paired_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                                {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // Despite its prefix this allows no command. It gives the opener plugin four url patterns,
  // alongside the open_url command that allow-open-url grants in the same default set.
  add_permission(manifest, scope_permission("allow-default-urls",
                                            scope_values("url", {"mailto:*", "tel:*", "http://*", "https://*"})));
  return manifest;
}

PermissionManifests build_manifests() {
  PermissionManifests manifests;
  // Each key is the manifest name that capabilities use. Behind an optional core: prefix it must
  // be the plugin name the pages call, because command keys are made from it.
  manifests["core"] = core_manifest();
  manifests["core:app"] = paired_manifest(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
       "set_app_theme", "set_dock_visibility", "version"},
      {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
       "allow-register-listener", "allow-remove-listener"});
  manifests["core:event"] = paired_manifest_allowing_all(event_commands);
  manifests["core:image"] = paired_manifest_allowing_all(image_commands);
  manifests["core:menu"] = paired_manifest_allowing_all(menu_commands);
  manifests["core:path"] = paired_manifest_allowing_all(path_commands);
  manifests["core:resources"] = paired_manifest({"close"}, {"allow-close"});
  manifests["core:tray"] = paired_manifest_allowing_all(tray_commands);
  manifests["core:webview"] = webview_manifest();
  manifests["core:window"] = window_manifest();
  manifests["fs"] = fs_manifest();
  manifests["notification"] = paired_manifest_allowing_all(notification_commands);
  manifests["opener"] = opener_manifest();
  // hostname is the one command of this list that the default set leaves out.
  manifests["os"] = paired_manifest({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform",
                                     "version"},
                                    {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale",
                                     "allow-os-type", "allow-platform", "allow-version"});
  manifests["share"] = paired_manifest({"get_shared_files", "get_shared_files_path", "share_file"},
                                       {"allow-share-file", "allow-get-shared-files", "allow-get-shared-files-path"});
  // Only open is in the default set; execute, kill, spawn and stdin_write have to be granted by
  // name.
  manifests["shell"] = paired_manifest({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"});
  manifests["vpn"] = paired_manifest_allowing_all(vpn_commands);
  manifests["window-state"] = paired_manifest({"filename", "restore_state", "save_window_state"},
                                              {"allow-filename", "allow-restore-state", "allow-save-window-state"});
  return manifests;
}

}  // namespace

// Built at the first call and not changed afterwards, so callers may keep the returned reference
// for the rest of the run.
const PermissionManifests& permission_manifests() {
  static const PermissionManifests manifests = build_manifests();
  return manifests;
}

std::string manifest_plugin_name(const std::string& manifest) {
  // core:window becomes window, by cutting the five characters of core:, while fs and the bare
  // core are returned as they are. The result goes into the command key, so the window command
  // close is looked up as plugin:window|close.
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

}  // namespace pelio
