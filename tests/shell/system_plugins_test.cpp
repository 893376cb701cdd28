#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_data_home.h"
#include "shell/system_plugins.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

CommandAnswer run(Plugin& plugin, std::string_view command, const Json& args) {
  CommandAnswer answer;
  int responses = 0;
  const bool handled = plugin.invoke(command, args, Caller{"main", "pelio://localhost", true}, [&](CommandAnswer a) {
    ++responses;
    answer = std::move(a);
  });
  EXPECT_TRUE(handled) << command;
  EXPECT_EQ(responses, 1) << command;
  return answer;
}

TEST(OpenerPlugin, OpensOnlyUrlsInItsScopeAndRevealsExistingItems) {
  test::TempDir dir;
  std::ofstream(dir.path() / "archive.zip") << "zip";
  auto effects = std::make_shared<RecordingEffects>();
  auto opener = make_opener_plugin(effects, {"mailto:*", "tel:*", "http://*", "https://*"});

  EXPECT_TRUE(run(*opener, "open_url", {{"url", "https://example.com/help"}}).ok);
  auto refused = run(*opener, "open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Not allowed to open url file:///etc/passwd");
  EXPECT_TRUE(run(*opener, "reveal_item_in_dir", {{"paths", {(dir.path() / "archive.zip").string()}}}).ok);
  EXPECT_FALSE(run(*opener, "reveal_item_in_dir", {{"path", (dir.path() / "missing.zip").string()}}).ok);
  EXPECT_FALSE(run(*opener, "reveal_item_in_dir", Json::object()).ok);

  const auto recorded = effects->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, "open_url");
  EXPECT_EQ(recorded[0].target, "https://example.com/help");
  EXPECT_EQ(recorded[1].kind, "reveal_item");
  EXPECT_EQ(recorded[1].target, (dir.path() / "archive.zip").string());

  CommandAnswer unused;
  EXPECT_FALSE(opener->invoke("open_path", Json::object(), Caller{}, [&](CommandAnswer a) { unused = a; }));
}

TEST(NotificationPlugin, IsGrantedAndSendsNotifications) {
  auto effects = std::make_shared<RecordingEffects>();
  auto notification = make_notification_plugin(effects);
  EXPECT_EQ(run(*notification, "is_permission_granted", Json::object()).text, "true");
  EXPECT_EQ(run(*notification, "request_permission", Json::object()).text, "\"granted\"");
  EXPECT_TRUE(run(*notification, "notify", {{"options", {{"title", "导出完成"}, {"body", "saved"}}}}).ok);
  EXPECT_FALSE(run(*notification, "show", {{"options", {{"body", "no title"}}}}).ok);
  const auto recorded = effects->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "导出完成");
  EXPECT_EQ(recorded[0].detail, "saved");
}

class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = root_.path() / "Downloads";
    fs::create_directories(downloads_);
    plugin_ = make_fs_plugin({"$DOWNLOAD", "$DOWNLOAD/*", "$DOWNLOAD", "$DOWNLOAD/*"}, {{"$DOWNLOAD", downloads_}});
  }
  std::string in(const std::string& name) const { return (downloads_ / name).string(); }

  test::TempDir root_;
  fs::path downloads_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(FsPluginTest, WorksOnFilesDirectlyInTheDownloadFolder) {
  EXPECT_EQ(run(*plugin_, "exists", {{"path", in("a.txt")}}).text, "false");
  EXPECT_TRUE(run(*plugin_, "write_text_file", {{"path", in("a.txt")}, {"data", "héllo"}}).ok);
  EXPECT_EQ(run(*plugin_, "read_text_file", {{"path", in("a.txt")}}).text, "\"héllo\"");
  EXPECT_TRUE(run(*plugin_, "write_file", {{"path", in("b.bin")}, {"data", {0, 255, 7}}}).ok);
  EXPECT_EQ(run(*plugin_, "read_file", {{"path", in("b.bin")}}).text, "[0,255,7]");
  EXPECT_TRUE(run(*plugin_, "write_text_file", {{"path", in("a.txt")}, {"data", "!"}, {"options", {{"append", true}}}}).ok);
  EXPECT_EQ(run(*plugin_, "read_text_file", {{"path", in("a.txt")}}).text, "\"héllo!\"");

  auto stat = Json::parse(run(*plugin_, "stat", {{"path", in("b.bin")}}).text);
  EXPECT_EQ(stat["size"], 3);
  EXPECT_EQ(stat["isFile"], true);

  EXPECT_TRUE(run(*plugin_, "rename", {{"oldPath", in("b.bin")}, {"newPath", in("c.bin")}}).ok);
  EXPECT_TRUE(run(*plugin_, "copy_file", {{"fromPath", in("c.bin")}, {"toPath", in("d.bin")}}).ok);
  EXPECT_TRUE(run(*plugin_, "truncate", {{"path", in("d.bin")}, {"len", 1}}).ok);
  EXPECT_EQ(fs::file_size(downloads_ / "d.bin"), 1u);
  EXPECT_TRUE(run(*plugin_, "mkdir", {{"path", in("folder")}}).ok);
  auto listing = Json::parse(run(*plugin_, "read_dir", {{"path", downloads_.string()}}).text);
  EXPECT_EQ(listing.size(), 4u);
  EXPECT_TRUE(run(*plugin_, "remove", {{"path", in("folder")}}).ok);
  EXPECT_FALSE(fs::exists(downloads_ / "folder"));
}

TEST_F(FsPluginTest, RefusesEveryPathOutsideItsScope) {
  fs::create_directories(downloads_ / "sub");
  std::ofstream(root_.path() / "outside.txt") << "secret";
  const std::string outside = (root_.path() / "outside.txt").string();
  const std::string deep = (downloads_ / "sub" / "x.txt").string();
  struct Case {
    const char* command;
    Json args;
    std::string path;
  };
  const Case cases[] = {
      {"read_text_file", {{"path", outside}}, outside},
      {"write_text_file", {{"path", deep}, {"data", "x"}}, deep},
      {"read_text_file", {{"path", in("../outside.txt")}}, in("../outside.txt")},
      {"rename", {{"oldPath", outside}, {"newPath", in("stolen.txt")}}, outside},
      {"rename", {{"oldPath", in("sub")}, {"newPath", outside}}, outside},
      {"copy_file", {{"fromPath", outside}, {"toPath", in("copy.txt")}}, outside},
      {"remove", {{"path", root_.path().string()}, {"options", {{"recursive", true}}}}, root_.path().string()},
      {"exists", {{"path", "outside.txt"}}, "outside.txt"},
  };
  for (const auto& c : cases) {
    auto answer = run(*plugin_, c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.text, "forbidden path: " + c.path);
  }
  EXPECT_TRUE(fs::exists(root_.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "stolen.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "copy.txt"));
}

}  // namespace
}  // namespace pelio
