#pragma once
// The access list of the web pages: which framework and plugin commands ("plugin:NAME|cmd") the
// pages may call, from which window and origin. It is resolved once from the declaration of the
// window "main" against the permission manifests and never changes.
//
// Every call is decided by who calls before what is called: only the top-level document of the
// window "main" on the application's own origin reaches any command, the application's own
// commands included. Other windows (the in-app browser's "isolated_browser_N"), frames and remote
// pages are refused, so a remote page shown inside the program can never reach the back end.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/permission_manifests.h"
#include "lib/command.h"

namespace pelio {

struct CommandGrant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;  // Local: the application's own embedded pages
  std::string remote_pattern;     // the URL pattern of a Remote grant
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeRecord {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct AccessList {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> plugin_scopes;  // plugin name -> scope of all its commands
  bool checks_app_commands = false;                 // no manifest covers the application's commands
};

// What one window is granted: permission identifiers of each manifest, for local pages.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::pair<std::string, std::vector<std::string>>> permissions;  // manifest -> identifiers
};

// The declaration of the window "main".
const Capability& main_window_capability();

// Expands the capability's references against the manifests into grants. Fails with a text when
// a reference names nothing.
std::expected<AccessList, std::string> resolve_access_list(const PermissionManifests& manifests,
                                                           const Capability& capability);

// The list of this program: main_window_capability() resolved against permission_manifests().
const AccessList& app_access_list();

// "plugin:" + plugin + "|" + command.
std::string command_key(std::string_view plugin, std::string_view command);

// "Command " + command + " not allowed by ACL".
std::string access_refused_text(std::string_view command);

// Glob match of a window label: "*" any run of characters, "?" any one character.
bool window_label_matches(std::string_view pattern, std::string_view label);

// Decides one call. `own_origin` tells whether the caller's origin is the application's own.
// Returns the refusal text, or nothing when the call goes on (a bare name to the dispatcher, a
// granted key to its plugin).
std::optional<std::string> access_refusal(const AccessList& list, std::string_view command, const Caller& caller,
                                          bool own_origin);

}  // namespace pelio
