/*
 * Checks what plugin scopes let through: first the glob matcher alone, then URLs against a list of
 * patterns, then file paths against patterns that begin with a folder variable. The path test
 * works on a real temporary tree, since links and ".." parts have to be judged by where they lead
 * and not by their spelling.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "kit/temp_data_home.h"
#include "shell/plugin_scopes.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

TEST(PluginScopes, GlobMatchesWholeTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    bool separator;
    bool match;
  };
  const Case cases[] = {
      {"https://*", "https://example.com/a/b?c", false, true},
      {"https://*", "http://example.com", false, false},
      {"/d/*", "/d/file.txt", true, true},
      {"/d/*", "/d/sub/file.txt", true, false},
      {"/d/*", "/d", true, false},
      {"/d/**", "/d/sub/file.txt", true, true},
      {"/d/**/f", "/d/f", true, true},
      {"/d/?", "/d/x", true, true},
      {"/d/?", "/d/xy", true, false},
      {"a*b*c", "axxbyyc", false, true},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, c.separator), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(PluginScopes, TheOpenerAdmitsItsFourSchemesOnly) {
  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  for (const char* url : {"mailto:a@b.c", "tel:+123", "http://127.0.0.1/x", "https://example.com/a?b#c"}) {
    EXPECT_TRUE(url_in_scope(url, scope)) << url;
  }
  for (const char* url : {"ftp://example.com", "file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", ""}) {
    EXPECT_FALSE(url_in_scope(url, scope)) << url;
  }
}

TEST(PluginScopes, TheFileScopeAdmitsTheFolderAndWhatIsDirectlyInIt) {
  test::TempDir root;
  const fs::path downloads = root.path() / "Downloads";
  fs::create_directories(downloads / "sub");
  fs::create_directories(root.path() / "outside");
  std::ofstream(root.path() / "outside" / "secret.txt") << "x";
  fs::create_symlink(root.path() / "outside" / "secret.txt", downloads / "link.txt");
  fs::create_directories(root.path() / "we*ird?");

  const std::vector<std::string> scope = {"$DOWNLOAD", "$DOWNLOAD/*"};
  const std::map<std::string, fs::path> vars = {{"$DOWNLOAD", downloads}};
  struct Case {
    fs::path path;
    bool admitted;
  };
  // A file need not exist to be admitted. sub/../report.zip counts as report.zip, directly in the
  // folder, and Downloads-other is refused although its name begins with the same text.
  const Case cases[] = {
      {downloads, true},
      {downloads / "", true},
      {downloads / "report.zip", true},
      {downloads / "new-file-that-does-not-exist.txt", true},
      {downloads / "sub", true},
      {downloads / "sub" / "file.txt", false},
      {downloads / ".." / "outside" / "secret.txt", false},
      {downloads / "sub" / ".." / "report.zip", true},
      {downloads / "link.txt", false},  // a link inside that leads out
      {root.path() / "outside", false},
      {"Downloads/report.zip", false},  // relative
      {root.path() / "Downloads-other" / "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_scope(c.path, scope, vars), c.admitted) << c.path;

  // Characters of a folder's name are never read as pattern characters.
  const std::map<std::string, fs::path> odd = {{"$DOWNLOAD", root.path() / "we*ird?"}};
  EXPECT_TRUE(path_in_scope(root.path() / "we*ird?" / "a", scope, odd));
  // Read as a pattern, we*ird? would match weXXirdY, with * taking XX and ? taking Y.
  EXPECT_FALSE(path_in_scope(root.path() / "weXXirdY" / "a", scope, odd));
  // A pattern whose variable is unknown admits nothing.
  EXPECT_FALSE(path_in_scope(downloads / "a", std::vector<std::string>{"$DOCUMENT/*"}, vars));
}

}  // namespace
}  // namespace pelio
