/*
 * Turns the permission identifiers granted to a window into a flat table of command grants, then
 * decides single calls against it. Resolving walks each identifier through the manifests,
 * following sets down to permissions, and files every command under the key the pages send.
 * app_access_list does this once on first use and keeps the result for the rest of the run.
 * access_refusal then judges the caller first, lets bare command names through, and for plugin
 * commands asks the denied grants before the allowed ones, so a key with no fitting grant is
 * refused.
 */
#include "assets/access_list.h"

#include <cstdlib>
#include <utility>

namespace pelio {
namespace {

constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view main_window = "main";

// Working state of one resolve: the list grows as expand reaches permissions. The two references
// are borrowed, so it must not outlive the arguments of resolve_access_list.
struct Resolver {
  const PermissionManifests& manifests;
  const Capability& capability;
  AccessList list;

  const PermissionManifest* manifest(const std::string& name) const {
    auto it = manifests.find(name);
    return it == manifests.end() ? nullptr : &it->second;
  }

  // A set stands for its members in order, a permission for itself; "core" refers to the
  // groups' sets as "MANIFEST:SET" (the text after the last colon is the identifier).
  std::expected<void, std::string> expand(const std::string& manifest_name, const std::string& reference, int depth) {
    // Bounds the recursion, so a set that reaches itself ends in an error instead of exhausting
    // the stack. The core default reaches depth 3: default at 0, core:path:default at 1, default
    // of core:path at 2, allow-basename at 3.
    if (depth > 16) return std::unexpected("permission sets nest too deeply at " + manifest_name + ":" + reference);
    const PermissionManifest* m = manifest(manifest_name);
    if (m == nullptr) return std::unexpected("unknown permission manifest " + manifest_name);
    if (const auto colon = reference.rfind(':'); colon != std::string::npos) {
      return expand(reference.substr(0, colon), reference.substr(colon + 1), depth + 1);
    }
    // Permissions are looked up before sets, so a permission hides a set of the same name.
    if (auto it = m->permissions.find(reference); it != m->permissions.end()) {
      grant(manifest_name, it->second);
      return {};
    }
    const PermissionSet* set = nullptr;
    if (reference == "default" && m->default_set) {
      set = &*m->default_set;
    } else if (auto it = m->permission_sets.find(reference); it != m->permission_sets.end()) {
      set = &it->second;
    }
    if (set == nullptr) return std::unexpected("unknown permission " + manifest_name + ":" + reference);
    for (const std::string& member : set->members) {
      if (auto done = expand(manifest_name, member, depth + 1); !done) return done;
    }
    return {};
  }

  void grant(const std::string& manifest_name, const Permission& permission) {
    const std::string plugin = manifest_plugin_name(manifest_name);
    CommandGrant g;
    g.origin = CommandGrant::Origin::Local;
    g.window_patterns = capability.windows;
    for (const std::string& command : permission.allowed_commands) list.allowed[command_key(plugin, command)].push_back(g);
    for (const std::string& command : permission.denied_commands) list.denied[command_key(plugin, command)].push_back(g);
    const bool has_commands = !permission.allowed_commands.empty() || !permission.denied_commands.empty();
    const bool has_scopes = (permission.allowed_scopes && !permission.allowed_scopes->empty()) ||
                            (permission.denied_scopes && !permission.denied_scopes->empty());
    if (!has_scopes) return;
    ScopeRecord* record = nullptr;
    if (has_commands) {
      // A scope that goes with commands belongs to those commands alone.
      const std::uint64_t id = list.command_scopes.size() + 1;
      // The entry is created after the id was taken from the size, so ids run 1, 2, 3 as long as
      // none is erased.
      record = &list.command_scopes[id];
      // back() is the grant pushed above for this command, so nothing else may be appended to
      // these vectors in between.
      for (const std::string& command : permission.allowed_commands) list.allowed[command_key(plugin, command)].back().scope_id = id;
      for (const std::string& command : permission.denied_commands) list.denied[command_key(plugin, command)].back().scope_id = id;
    } else {
      // Scopes without commands are merged for the whole plugin, duplicates included: granting
      // both allow-download-read and allow-download-write appends the two scope-download values
      // twice, giving four.
      record = &list.plugin_scopes[plugin];
    }
    if (permission.allowed_scopes) record->allow.insert(record->allow.end(), permission.allowed_scopes->begin(), permission.allowed_scopes->end());
    if (permission.denied_scopes) record->deny.insert(record->deny.end(), permission.denied_scopes->begin(), permission.denied_scopes->end());
  }
};

bool grant_fits(const CommandGrant& grant, const Caller& caller, bool own_origin) {
  // A remote grant would name a URL pattern; none is declared, and a remote page is never
  // admitted anyway, so only local grants can fit.
  if (grant.origin != CommandGrant::Origin::Local || !own_origin) return false;
  for (const std::string& pattern : grant.window_patterns) {
    if (window_label_matches(pattern, caller.window)) return true;
  }
  return false;
}

bool any_grant_fits(const std::vector<CommandGrant>& grants, const Caller& caller, bool own_origin) {
  for (const CommandGrant& grant : grants) {
    if (grant_fits(grant, caller, own_origin)) return true;
  }
  return false;
}

}  // namespace

// shell, os and window-state have manifests but are not named here, so their commands are refused.
// Identifiers that a default set already contains, such as allow-notify, merely add a second,
// equal grant.
const Capability& main_window_capability() {
  static const Capability capability{
      {std::string(main_window)},
      {
          {"core", {"default"}},
          {"core:window",
           {"default", "allow-close", "allow-minimize", "allow-set-size", "allow-start-dragging",
            "allow-toggle-maximize"}},
          {"core:webview", {"allow-set-webview-zoom"}},
          {"fs", {"default", "allow-download-read", "allow-download-write"}},
          {"notification",
           {"default", "allow-is-permission-granted", "allow-notify", "allow-request-permission", "allow-show"}},
          {"opener", {"default"}},
          {"share", {"default"}},
          {"vpn", {"default"}},
      }};
  return capability;
}

std::expected<AccessList, std::string> resolve_access_list(const PermissionManifests& manifests,
                                                           const Capability& capability) {
  Resolver resolver{manifests, capability, {}};
  for (const auto& [manifest_name, identifiers] : capability.permissions) {
    for (const std::string& identifier : identifiers) {
      if (auto done = resolver.expand(manifest_name, identifier, 0); !done) return std::unexpected(done.error());
    }
  }
  return std::move(resolver.list);
}

const AccessList& app_access_list() {
  static const AccessList list = [] {
    auto resolved = resolve_access_list(permission_manifests(), main_window_capability());
    // The data is fixed at build time and the tests resolve it; failing here is a build fault.
    if (!resolved) std::abort();
    return std::move(*resolved);
  }();
  return list;
}

// The result must equal the name a page sends, since access_refusal uses that name unchanged as
// the lookup key: notification and notify give plugin:notification|notify.
std::string command_key(std::string_view plugin, std::string_view command) {
  return std::string(plugin_prefix) + std::string(plugin) + "|" + std::string(command);
}

std::string access_refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool window_label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one back-track point for the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, star_l = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_l = l;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character and retry: *ab against aab first pairs a with
      // a, fails on the second a, then restarts at label index 1 and matches.
      p = star + 1;
      l = ++star_l;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern characters other than stars mean the label was too short.
  return p == pattern.size();
}

std::optional<std::string> access_refusal(const AccessList& list, std::string_view command, const Caller& caller,
                                          bool own_origin) {
  // Who calls comes first: nothing but the main window's own top-level page reaches the back end.
  if (!own_origin || !caller.top_level || caller.window != main_window) return access_refused_text(command);
  if (!command.starts_with(plugin_prefix)) return std::nullopt;  // the dispatcher's own commands
  const std::string key(command);
  // A fitting denial wins over any number of allowances, whatever order they were resolved in.
  if (auto it = list.denied.find(key); it != list.denied.end() && any_grant_fits(it->second, caller, own_origin)) {
    return access_refused_text(command);
  }
  auto it = list.allowed.find(key);
  if (it == list.allowed.end() || !any_grant_fits(it->second, caller, own_origin)) return access_refused_text(command);
  return std::nullopt;
}

}  // namespace pelio
