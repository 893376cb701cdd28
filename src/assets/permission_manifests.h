#pragma once
// The permission manifests: for every plugin, and every group of the desktop framework's own
// commands, whose commands the web pages can be granted, the vocabulary of its access rules
// (permissions, permission sets, the default set). The access list of the pages is resolved
// against them. Built once, read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelio {

// A JSON-like tree; every value here is a map with one text entry ({"path": ...}, {"url": ...}).
using ScopeValue = nlohmann::ordered_json;

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scopes;
  std::optional<std::vector<ScopeValue>> denied_scopes;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of permissions or sets of the same manifest; in "core" also "MANIFEST:SET".
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<ScopeValue> global_scope_schema;
};

// By manifest name: "core", "core:app", ..., "fs", "opener", "vpn", "window-state".
using PermissionManifests = std::map<std::string, PermissionManifest>;

const PermissionManifests& permission_manifests();

// The plugin name a manifest's commands are called under: "core:window" -> "window".
std::string manifest_plugin_name(const std::string& manifest);

}  // namespace pelio
