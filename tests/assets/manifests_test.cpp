// The permission manifests as data: names, counts, default sets and the references between them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/access_list.h"
#include "assets/permission_manifests.h"

namespace pelio {
namespace {

// Checks the data that permission_manifests() returns: first its shape (names, counts,
// identifiers), then chosen entries word for word, and last that resolve_access_list can follow
// its references. The tests only read that shared data, mostly through the two small lookups here,
// so they need no order among themselves. A lookup of an absent name goes through at(), which
// throws and so fails the test instead of adding an empty entry.
const PermissionManifest& manifest(const std::string& name) { return permission_manifests().at(name); }

// The name "default" is not a key of permission_sets; it selects the separate optional
// default_set, which must be present because it is dereferenced unchecked. NamesAndCounts asserts
// that for each manifest. The list comes back as a copy in its stored order, and callers compare
// that order too.
std::vector<std::string> members(const std::string& name, const std::string& set) {
  const PermissionManifest& m = manifest(name);
  return set == "default" ? m.default_set->members : m.permission_sets.at(set).members;
}

TEST(PermissionManifests, NamesAndCounts) {
  struct Count {
    const char* name;
    std::size_t permissions;
    std::size_t sets;
    std::size_t defaults;
  };
  // Rows must stand in byte order of the names, since the loop below walks the map in step with
  // them. The numbers are permissions, permission sets and members of the default set. A new
  // manifest needs its row at the sorted place and new totals at the end.
  const Count counts[] = {
      {"core", 0, 0, 9},          {"core:app", 28, 0, 7},      {"core:event", 8, 0, 4},
      {"core:image", 10, 0, 5},   {"core:menu", 44, 0, 22},    {"core:path", 16, 0, 8},
      {"core:resources", 2, 0, 1}, {"core:tray", 22, 0, 11},   {"core:webview", 36, 0, 4},
      {"core:window", 152, 0, 26}, {"fs", 136, 151, 3},        {"notification", 32, 0, 16},
      {"opener", 7, 0, 3},        {"os", 16, 0, 7},            {"share", 6, 0, 3},
      {"shell", 10, 0, 1},        {"vpn", 54, 0, 27},          {"window-state", 6, 0, 3},
  };
  const PermissionManifests& manifests = permission_manifests();
  // Stops the test on a mismatch: with fewer manifests than rows, the iterator below would run
  // past the end.
  ASSERT_EQ(manifests.size(), std::size(counts));
  auto it = manifests.begin();
  std::size_t permissions = 0, sets = 0;
  for (const auto& c : counts) {
    EXPECT_EQ(it->first, c.name);  // map order is byte order of the names
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.name;
    EXPECT_EQ(m.permission_sets.size(), c.sets) << c.name;
    // An assertion that ends the test, because the next lines dereference the default set.
    ASSERT_TRUE(m.default_set.has_value()) << c.name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->members.size(), c.defaults) << c.name;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << c.name;
    permissions += m.permissions.size();
    sets += m.permission_sets.size();
    // Each permission is stored under its own identifier, so the map key and the field must agree.
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.version || p.description || p.platforms) << c.name << " " << id;
    }
    for (const auto& [id, set] : m.permission_sets) EXPECT_TRUE(set.description.empty()) << id;
    ++it;
  }
  // The sums of the columns above; the 151 sets all come from fs.
  EXPECT_EQ(permissions, 585u);
  EXPECT_EQ(sets, 151u);
}

TEST(PermissionManifests, TheVpnPluginAllowsEveryCamelCaseCommand) {
  const PermissionManifest& vpn = manifest("vpn");
  // Compared as a whole, so order counts as well as content; the 27 entries match the vpn row in
  // NamesAndCounts.
  const std::vector<std::string> expected = {
      "allow-startVpn", "allow-stopVpn", "allow-toggleVpn", "allow-getVpnStatus", "allow-checkVpnPermission",
      "allow-requestVpnPermission", "allow-checkBatteryOptimization", "allow-requestBatteryOptimization",
      "allow-getPlatformInfo", "allow-getInstalledApps", "allow-getAccessControlSettings",
      "allow-setAccessControlMode", "allow-setAccessControlPackages", "allow-getServiceSettings",
      "allow-updateServiceSettings", "allow-getProxyMode", "allow-setProxyMode", "allow-setConfig",
      "allow-checkNotificationPermission", "allow-openNotificationSettings", "allow-testNodeDelay",
      "allow-testAllNodesDelay", "allow-getProxiesInfo", "allow-initCore", "allow-reloadConfig", "allow-shareFile",
      "allow-openFileInExplorer"};
  EXPECT_EQ(vpn.default_set->members, expected);
  EXPECT_EQ(vpn.permissions.at("allow-startVpn").allowed_commands, std::vector<std::string>{"startVpn"});
  EXPECT_EQ(vpn.permissions.at("deny-startVpn").denied_commands, std::vector<std::string>{"startVpn"});
  // Looks at every permission, not just the default members: an underscore would betray a
  // snake_case spelling such as start_vpn in place of startVpn.
  for (const auto& [id, p] : vpn.permissions) {
    for (const auto& command : p.allowed_commands) EXPECT_EQ(command.find('_'), std::string::npos) << command;
  }
}

TEST(PermissionManifests, DefaultSetsOfTheFrameworkGroups) {
  EXPECT_EQ(members("core", "default"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  for (const auto& reference : members("core", "default")) {
    // Cuts at the last colon because group names hold colons themselves: "core:path:default" gives
    // "core:path". Cutting at the first would give "core" each time, which exists, and the check
    // would prove nothing.
    const std::string group = reference.substr(0, reference.rfind(':'));
    EXPECT_TRUE(permission_manifests().contains(group)) << reference;
  }
  EXPECT_EQ(members("core:resources", "default"), std::vector<std::string>{"allow-close"});
  EXPECT_EQ(members("shell", "default"), std::vector<std::string>{"allow-open"});
  EXPECT_EQ(members("core:window", "default").back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(members("opener", "default"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(PermissionManifests, FileSystemScopesAndSets) {
  const PermissionManifest& fs = manifest("fs");
  const auto& app = *fs.permissions.at("scope-app").allowed_scopes;
  // Must hold before app[9] is read below.
  ASSERT_EQ(app.size(), 10u);
  EXPECT_EQ(app[0], ScopeValue({{"path", "$APPCONFIG"}}));
  EXPECT_EQ(app[1], ScopeValue({{"path", "$APPCONFIG/*"}}));
  EXPECT_EQ(app[9], ScopeValue({{"path", "$APPLOG/*"}}));
  EXPECT_EQ(*fs.permissions.at("scope-exe-index").allowed_scopes, std::vector<ScopeValue>{ScopeValue({{"path", "$EXE"}})});
  EXPECT_EQ(*fs.permissions.at("scope-download-recursive").allowed_scopes,
            (std::vector<ScopeValue>{ScopeValue({{"path", "$DOWNLOAD"}}), ScopeValue({{"path", "$DOWNLOAD/**"}})}));
  // A folder set pairs what may be done with where: one member for reading, one for the scope of
  // the folder.
  EXPECT_EQ(members("fs", "allow-download-read-recursive"),
            (std::vector<std::string>{"read-all", "scope-download-recursive"}));
  EXPECT_EQ(members("fs", "allow-download-meta"), (std::vector<std::string>{"read-meta", "scope-download-index"}));
  // The identifier names one command but the list holds others too, so the commands can't be
  // derived from the identifier.
  EXPECT_EQ(fs.permissions.at("allow-write-file").allowed_commands,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").allowed_commands,
            (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
  EXPECT_EQ(fs.permissions.at("create-app-specific-dirs").allowed_commands,
            (std::vector<std::string>{"mkdir", "scope-app-index"}));
  // deny-default denies nothing: both of its members are empty.
  for (const auto& member : members("fs", "deny-default")) {
    // Looking the member up among the permissions also requires it to be a plain permission; the
    // name of a set would throw here.
    const Permission& p = fs.permissions.at(member);
    EXPECT_TRUE(p.allowed_commands.empty() && p.denied_commands.empty() && !p.allowed_scopes) << member;
  }
}

TEST(PermissionManifests, OpenerDefaultUrlsAllowNoCommand) {
  // This permission carries only scopes: it says which addresses are covered and grants no command
  // by itself.
  const Permission& urls = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_EQ(*urls.allowed_scopes, (std::vector<ScopeValue>{ScopeValue({{"url", "mailto:*"}}), ScopeValue({{"url", "tel:*"}}),
                                                           ScopeValue({{"url", "http://*"}}),
                                                           ScopeValue({{"url", "https://*"}})}));
}

TEST(PermissionManifests, EveryReferenceResolves) {
  // A capability that names every set and default set of every manifest.
  Capability everything{{"main"}, {}};
  for (const auto& [name, m] : permission_manifests()) {
    // The default set is added by hand because it is not a key of permission_sets. For fs this
    // gives 152 names, for a manifest without sets just this one.
    std::vector<std::string> ids = {"default"};
    for (const auto& [id, set] : m.permission_sets) ids.push_back(id);
    everything.permissions.emplace_back(name, ids);
  }
  const auto resolved = resolve_access_list(permission_manifests(), everything);
  // The error text is evaluated only when the assertion fails, which is the only time there is an
  // error to read.
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // Shows that resolving produced real commands, keyed as plugin:, the manifest name, a bar and
  // the command.
  EXPECT_TRUE(resolved->allowed.contains("plugin:fs|read_dir"));
  // An unknown permission in a known manifest, then an unknown manifest: either one makes the
  // whole resolution fail.
  EXPECT_FALSE(resolve_access_list(permission_manifests(), Capability{{"main"}, {{"fs", {"allow-nothing"}}}}));
  EXPECT_FALSE(resolve_access_list(permission_manifests(), Capability{{"main"}, {{"nope", {"default"}}}}));
}

}  // namespace
}  // namespace pelio
