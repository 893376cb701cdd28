/*
 * Sends JSON commands to the application's plugins and checks the answers they give. Most calls go
 * through run(), which expects a handled command and exactly one answer; unknown commands are
 * tried on invoke() directly. What a plugin would open or show is recorded by RecordingEffects, so
 * a test can also prove that a refused call had no effect. File and shell tests work in temporary
 * folders. In the registry, the opener refuses links until configure_all has given it its scope.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/temp_data_home.h"
#include "shell/app_context.h"
#include "shell/system_plugins.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;

// The responder writes to locals, so the answer has to come before invoke() returns; one that is
// late, missing or doubled makes the count differ from 1 and fails the test.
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
  // open_path is not among the opener's commands, so invoke() returns false to say that nobody
  // handled it.
  EXPECT_FALSE(opener->invoke("open_path", Json::object(), Caller{}, [&](CommandAnswer a) { unused = a; }));
}

TEST(NotificationPlugin, IsGrantedAndSendsNotifications) {
  auto effects = std::make_shared<RecordingEffects>();
  auto notification = make_notification_plugin(effects);
  EXPECT_EQ(run(*notification, "is_permission_granted", Json::object()).text, "true");
  // Answers are JSON text, so a string keeps its quotes while a boolean is bare.
  EXPECT_EQ(run(*notification, "request_permission", Json::object()).text, "\"granted\"");
  EXPECT_TRUE(run(*notification, "notify", {{"options", {{"title", "导出完成"}, {"body", "saved"}}}}).ok);
  EXPECT_FALSE(run(*notification, "show", {{"options", {{"body", "no title"}}}}).ok);
  const auto recorded = effects->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "导出完成");
  EXPECT_EQ(recorded[0].detail, "saved");
}

// Gives each test a temporary folder as $DOWNLOAD. It sits one level below root_, which leaves
// room for files beside it that the scope must refuse.
class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads_ = root_.path() / "Downloads";
    fs::create_directories(downloads_);
    // The plain pattern admits the folder itself, as read_dir needs, and the starred one admits
    // its direct children but nothing deeper. Listing the patterns twice must change nothing.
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
  // b.bin was renamed to c.bin and then copied to d.bin, so the entries are a.txt, c.bin, d.bin
  // and folder.
  EXPECT_EQ(listing.size(), 4u);
  EXPECT_TRUE(run(*plugin_, "remove", {{"path", in("folder")}}).ok);
  EXPECT_FALSE(fs::exists(downloads_ / "folder"));
}

TEST_F(FsPluginTest, RefusesEveryPathOutsideItsScope) {
  fs::create_directories(downloads_ / "sub");
  std::ofstream(root_.path() / "outside.txt") << "secret";
  const std::string outside = (root_.path() / "outside.txt").string();
  const std::string deep = (downloads_ / "sub" / "x.txt").string();
  // path is the one the refusal must name: where the arguments hold two, the one out of scope,
  // whichever side it is on.
  struct Case {
    const char* command;
    Json args;
    std::string path;
  };
  // The cases cover a file beside the folder, one a level too deep, a climb through "..", both
  // ends of a rename, the source of a copy, the parent folder and a relative path.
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
    // The message repeats the path as it was sent, so the ".." case keeps its dots.
    EXPECT_EQ(answer.text, "forbidden path: " + c.path);
  }
  // The scope check must come before any work: the outside file survives the refused remove and
  // rename, and nothing was brought in.
  EXPECT_TRUE(fs::exists(root_.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "stolen.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "copy.txt"));
}

// A stand-in for the vpn plugin, which lives in its own library.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool invoke(std::string_view, const Json&, const Caller&, Responder) override { return false; }

 private:
  std::string name_;
};

TEST(AppPlugins, AreRegisteredInTheApplicationsOrder) {
  PluginRegistry registry;
  register_app_plugins(registry, {std::make_shared<RecordingEffects>(), {}, std::make_shared<NamedPlugin>("vpn")});
  // The vpn plugin handed in by the caller comes last, after the other six.
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"opener", "notification", "shell", "os", "share", "fs", "vpn"}));
}

// Registered before the context exists, the plugins take their scopes from it when the
// application is built: the opener's and the shell's links are the access list's, and the
// shell admits no program.
TEST(AppPlugins, TakeTheirScopesFromTheContext) {
  auto effects = std::make_shared<RecordingEffects>();
  PluginRegistry registry;
  register_app_plugins(registry, {effects, {}, std::make_shared<NamedPlugin>("vpn")});
  // Both references are taken before configure_all and used after it, so the plugins must take
  // their scopes in place and not be replaced.
  auto& opener = *registry.find("opener");
  auto& shell = *registry.find("shell");
  EXPECT_FALSE(run(opener, "open_url", {{"url", "https://example.com/"}}).ok);  // no scope yet
  const AppContext context = generate_app_context();
  registry.configure_all(context);
  EXPECT_TRUE(run(opener, "open_url", {{"url", "https://example.com/a"}}).ok);
  EXPECT_TRUE(run(shell, "open", {{"path", "mailto:support@example.com"}}).ok);
  EXPECT_EQ(run(shell, "open", {{"path", "file:///etc/passwd"}}).text, "Not allowed to open path file:///etc/passwd");
  // The context grants no program, so each name gets the refusal, whether it is a side program or
  // a system shell.
  for (const std::string program : {"mihomo", "pelio-service", "sh"}) {
    EXPECT_EQ(run(shell, "execute", {{"program", program}, {"args", {"-v"}}}).text, shell_program_refused_text(program));
  }
  const auto recorded = effects->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].target, "https://example.com/a");
  EXPECT_EQ(recorded[1].target, "mailto:support@example.com");
}

class ShellPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A side program that prints its arguments and one line of error output.
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"mihomo", "#!/bin/sh\necho \"core $*\"\necho warn >&2\nexit 3\n"},
                                     {"sh", "#!/bin/sh\necho ran\n"}}) {
      // The stream is a temporary, closed at the end of this statement, so the script is complete
      // before it is made executable. With "sh" present, its refusal cannot come from a missing
      // file.
      std::ofstream(dir_.path() / name) << text;
      fs::permissions(dir_.path() / name, fs::perms(0755));
    }
  }
  std::shared_ptr<Plugin> shell(std::vector<ShellCommandScope> commands) {
    // The fields are the admitted links, the command scopes, the declared side programs and the
    // folder they run from. "sh" lies in that folder but is not declared.
    return make_shell_plugin(effects_, {{"https://*"}, std::move(commands), {"mihomo", "pelio-service"}, dir_.path()});
  }

  test::TempDir dir_;
  std::shared_ptr<RecordingEffects> effects_ = std::make_shared<RecordingEffects>();
};

TEST_F(ShellPluginTest, RunsOnlyADeclaredSideProgramWithTheArgumentsItsScopeAdmits) {
  // Each entry has a name to call it by, a program, whether any arguments pass, and otherwise the
  // exact list. "bin/mihomo" runs the mihomo script in dir_, although the fixture makes no bin
  // folder there.
  auto plugin = shell({{"core-version", "bin/mihomo", false, {"-v"}},
                       {"core-any", "mihomo", true, {}},
                       // Not a declared side program, whatever its path says.
                       {"shell", "/bin/sh", true, {}},
                       {"escape", "../../sh", true, {}}});
  const auto ran = run(*plugin, "execute", {{"program", "core-version"}, {"args", {"-v"}}});
  ASSERT_TRUE(ran.ok) << ran.text;
  // Exit code 3 is a result, not a failed command: ok stays true and "code" carries it.
  EXPECT_EQ(nlohmann::json::parse(ran.text),
            nlohmann::json({{"code", 3}, {"signal", nullptr}, {"stdout", "core -v\n"}, {"stderr", "warn\n"}}));
  EXPECT_TRUE(run(*plugin, "execute", {{"program", "core-any"}, {"args", {"-d", "x y"}}}).ok);

  // Extra and missing arguments both fail, because the list must match in full. "mihomo" fails
  // because callers name a scope entry, not a program. Numbers as arguments are malformed rather
  // than out of scope, so their message differs.
  const std::pair<Json, std::string> refused[] = {
      {{{"program", "core-version"}, {"args", {"-v", "-d", "/"}}}, shell_program_refused_text("core-version")},
      {{{"program", "core-version"}}, shell_program_refused_text("core-version")},
      {{{"program", "shell"}, {"args", {"-c", "id"}}}, shell_program_refused_text("shell")},
      {{{"program", "escape"}}, shell_program_refused_text("escape")},
      {{{"program", "mihomo"}}, shell_program_refused_text("mihomo")},
      {{{"program", "core-any"}, {"args", {1, 2}}}, "invalid args `args` for command `execute`: expected strings"},
      {{{"args", {"-v"}}}, "invalid args `program` for command `execute`: command execute missing required key program"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(run(*plugin, "execute", args).text, text) << args;
  // Nobody receives a spawned program's output here.
  EXPECT_EQ(run(*plugin, "spawn", {{"program", "core-any"}}).text, "spawn is not available; use execute");
  // The scope is checked first: a program it does not admit gets the refusal, not the hint to use
  // execute.
  EXPECT_EQ(run(*plugin, "spawn", {{"program", "shell"}}).text, shell_program_refused_text("shell"));
  // spawn starts nothing, so the plugin has no child to find, even though a process 1 exists on
  // the system.
  EXPECT_EQ(run(*plugin, "kill", {{"pid", 1}}).text, "no child process with id 1");
  EXPECT_EQ(run(*plugin, "stdin_write", {{"pid", 1}, {"buffer", "x"}}).text, "no child process with id 1");
}

TEST_F(ShellPluginTest, OpensLinksOnlyWithTheSystemsHandler) {
  auto plugin = shell({});
  EXPECT_TRUE(run(*plugin, "open", {{"path", "https://example.com/x"}}).ok);
  // Naming a program is refused even for a link in scope, so only the first call leaves an effect.
  EXPECT_EQ(run(*plugin, "open", {{"path", "https://example.com/x"}, {"with", "firefox"}}).text,
            "Not allowed to open https://example.com/x with another program");
  EXPECT_EQ(run(*plugin, "open", {{"path", "/etc/passwd"}}).text, "Not allowed to open path /etc/passwd");
  EXPECT_FALSE(run(*plugin, "open", Json::object()).ok);
  EXPECT_EQ(effects_->recorded().size(), 1u);
}

TEST(OsPlugin, AnswersWhatTheSystemIs) {
  const platform::OsFacts facts{"\n", "linux", "linux", "unix", "6.1.0-test", "x86_64", ""};
  auto plugin = make_os_plugin(facts);
  const std::pair<std::string, Json> answers[] = {
      {"eol", "\n"},           {"os_type", "linux"}, {"platform", "linux"},       {"family", "unix"},
      {"version", "6.1.0-test"}, {"arch", "x86_64"},  {"exe_extension", ""},
  };
  // dump() gives JSON text: the line end is expected quoted and escaped, and the empty extension
  // as two quotes.
  for (const auto& [command, value] : answers) EXPECT_EQ(run(*plugin, command, Json::object()).text, value.dump()) << command;
  // The host name is not among the facts passed in, so only the success of the call can be
  // checked.
  EXPECT_TRUE(run(*plugin, "hostname", Json::object()).ok);
  CommandAnswer unused;
  EXPECT_FALSE(plugin->invoke("uptime", Json::object(), Caller{}, [&](CommandAnswer a) { unused = a; }));
  // This system's own facts.
  const auto own = platform::os_facts();
  // These expectations tie the test to Linux; the version varies between machines, so it need only
  // be non-empty.
  EXPECT_EQ(own.platform, "linux");
  EXPECT_EQ(own.family, "unix");
  EXPECT_EQ(own.eol, "\n");
  EXPECT_FALSE(own.version.empty());
}

TEST(SharePlugin, SaysPlainlyThatThereIsNoSharing) {
  auto plugin = make_share_plugin();
  // run() also checks that each command counts as handled, so a caller gets this explanation and
  // not an unknown command.
  for (const char* command : {"share_file", "get_shared_files", "get_shared_files_path"}) {
    const auto answer = run(*plugin, command, {{"path", "/etc/passwd"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, share_unavailable_text);
  }
}

}  // namespace
}  // namespace pelio
