/*
 * Runs the program's startup sequence against a fake host and fake services that share one
 * journal, so a single list comparison fixes the order of window steps, logger, tray and
 * background tasks. Log lines are captured apart from it and compared as a second list. Variations
 * then change one input at a time: the Windows build, a missing window or tray, a failing service,
 * a minimized start. The closing tests call the log folder choice and path quoting directly, and
 * use the real startup services to check file permissions.
 */
#include <gtest/gtest.h>

#include "kit/event_recorder.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "shell/fake_shell_host.h"
#include "shell/hooks.h"
#include "shell/setup.h"
#include "utils/logger.h"
#include "utils/debug_text.h"
#include "utils/app_handle.h"

namespace pelio {
namespace {

using test::FakeShellHost;
using Journal = std::vector<std::string>;

// Services that write into the host's journal and run "detached" tasks at once, so the whole
// sequence is one ordered list.
struct FakeServices {
  // A reference, so the host must be declared before these services and outlive them.
  FakeShellHost& host;
  // Below 22000, so the default run takes the Windows 10 frame with the shadow off.
  std::optional<std::uint32_t> build = 19045;
  Result<void> logger = {};
  std::expected<void, std::string> tray = {};
  // Three outcomes fit in here: true for opened, false for a missing database, and an error text
  // for one that could not be opened.
  GeoIpOpenResult geoip = true;
  std::optional<LoggerConfig> logger_config;
  std::vector<std::string> stderr_lines;

  // The closures capture this and read the fields when they are called. The FakeServices object
  // must therefore stay alive and in place for as long as the returned services are used.
  StartupServices make() {
    StartupServices s;
    s.windows_build = [this] {
      host.note("windows build");
      return build;
    };
    // Used for the log folder when the host has no data folder of its own; the ordered run sets
    // data_dir and so never logs below this path.
    s.handle_data_dir = [this]() -> std::optional<std::filesystem::path> { return "/handle/data"; };
    s.roaming_dir = []() -> std::optional<std::filesystem::path> { return "/roaming"; };
    s.init_logger = [this](const LoggerConfig& config) {
      host.note("init logger");
      logger_config = config;
      return logger;
    };
    s.init_tray = [this] {
      host.note("init tray");
      return tray;
    };
    s.open_geoip_database = [this] {
      host.note("open geoip");
      return geoip;
    };
    // Compares pointers, so the journal tells whether the monitor got the host's own handle or
    // merely an equal-looking one.
    s.start_network_monitor = [this](std::shared_ptr<AppHandle> handle) {
      host.note(handle == host.app_handle() ? "network monitor (own handle)" : "network monitor (other handle)");
    };
    // Running the task inside the call puts its entries straight after "spawn". On a real thread
    // their place in the journal would vary from run to run.
    s.spawn_detached = [this](std::function<void()> task) {
      host.note("spawn");
      task();
    };
    // The text is kept apart and the journal gets a bare "stderr", so order and wording can be
    // checked separately.
    s.write_stderr = [this](std::string_view text) {
      stderr_lines.emplace_back(text);
      host.note("stderr");
    };
    s.undo_left_changes = [this] { host.note("undo left changes"); };
    return s;
  }
};

std::vector<std::string> messages(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) out.push_back(e.message);
  return out;
}

// The global handle is shared by the whole process and setup keeps one that is already set.
// Clearing it on both sides of a test stops a handle from one host leaking into the next test.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { set_global_app_handle(nullptr); }
  void TearDown() override { set_global_app_handle(nullptr); }
  FakeShellHost host;
  FakeServices services{host};
  test::LogCapture logs;
};

TEST_F(SetupTest, RunsItsStepsInOrder) {
  host.data_dir = "/data/com.tesk.Pelio";
  // The standard error line with the log folder comes before "init logger", and each "spawn" is
  // followed at once by the work of its task.
  setup_app(host, services.make());

  // What an earlier run left on is taken back once the log takes it, before the tray and the window.
  EXPECT_EQ(host.journal(), (Journal{"windows build", "decorations main off", "shadow main off", "stderr",
                                     "init logger", "undo left changes", "spawn", "open geoip", "init tray",
                                     "show main", "focus main", "spawn", "network monitor (own handle)"}));
  EXPECT_EQ(messages(logs), (Journal{"Windows 10: decorations=false, shadow-sm=false (no rounded corners)",
                                     "Custom titlebar enabled (decorations disabled via config)", "Pelio starting...",
                                     "Global AppHandle initialized", "GeoIP database initialized", "Main window shown",
                                     "Network monitor started"}));
  for (const auto& e : logs.events()) EXPECT_EQ(e.target, "pelio_lib") << e.message;

  ASSERT_TRUE(services.logger_config);
  EXPECT_EQ(services.logger_config->level, LogLevel::Info);
  EXPECT_EQ(services.logger_config->log_dir, std::filesystem::path("/data/com.tesk.Pelio/logs"));
  EXPECT_FALSE(services.logger_config->console_output);
  EXPECT_TRUE(services.logger_config->scramble_lines);
  EXPECT_EQ(services.stderr_lines, (Journal{"Logger initialized, log_dir: \"/data/com.tesk.Pelio/logs\"\n"}));
  EXPECT_EQ(global_app_handle(), host.app_handle());
}

TEST_F(SetupTest, ChoosesTheFrameByTheWindowsBuild) {
  struct Case {
    std::optional<std::uint32_t> build;
    bool shadow;
  };
  // The limit lies between 21999 and 22000. An unknown build is treated like an old one, and
  // 0xffffffff must compare as a large unsigned number, not as -1.
  const Case cases[] = {{22000, true}, {21999, false}, {std::nullopt, false}, {0xffffffffu, true}, {0, false}};
  for (const auto& c : cases) {
    FakeShellHost h;
    // The checks below use fixed positions: entry 0 is "windows build", 1 the decorations and 2
    // the shadow. A host reused from the previous case would shift them.
    FakeServices s{h};
    s.build = c.build;
    test::LogCapture capture;
    setup_app(h, s.make());
    const auto journal = h.journal();
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[1], "decorations main off");
    EXPECT_EQ(journal[2], c.shadow ? "shadow main on" : "shadow main off");
    EXPECT_EQ(messages(capture)[0], c.shadow ? "Windows 11: decorations=false, shadow-sm=true (native rounded corners)"
                                             : "Windows 10: decorations=false, shadow-sm=false (no rounded corners)");
    // Setup would otherwise keep this case's handle as the global one in the next round.
    set_global_app_handle(nullptr);
  }
}

TEST_F(SetupTest, WithoutTheMainWindowTheWindowStepsLeaveNoTrace) {
  host.windows.clear();
  setup_app(host, services.make());
  // Not even the Windows build is asked for, since it serves to choose the window's frame; the
  // tray is still set up.
  EXPECT_EQ(host.journal(), (Journal{"stderr", "init logger", "undo left changes", "spawn", "open geoip", "init tray",
                                     "spawn", "network monitor (own handle)"}));
  EXPECT_EQ(messages(logs), (Journal{"Pelio starting...", "Global AppHandle initialized",
                                     "GeoIP database initialized", "Network monitor started"}));
}

// The front door without a window (--serve): no windows and no tray hook. Everything else runs
// as on the desktop, and no tray failure is reported.
TEST_F(SetupTest, WithoutAWindowOrATrayTheRestRunsAsOnTheDesktop) {
  host.windows.clear();
  auto headless = services.make();
  // No hook at all is different from a hook that fails: "init tray" is missing from the journal
  // and no error line is logged.
  headless.init_tray = nullptr;
  setup_app(host, headless);
  EXPECT_EQ(host.journal(), (Journal{"stderr", "init logger", "undo left changes", "spawn", "open geoip", "spawn",
                                     "network monitor (own handle)"}));
  EXPECT_EQ(messages(logs), (Journal{"Pelio starting...", "Global AppHandle initialized",
                                     "GeoIP database initialized", "Network monitor started"}));
}

TEST_F(SetupTest, ALoggerFailureIsReportedOnStandardErrorAndSetupGoesOn) {
  services.logger = std::unexpected(AppError::message("Permission denied (os error 13)"));
  setup_app(host, services.make());
  // The line naming the log folder is written before the logger is started, so it appears in this
  // case too and the failure is the second line.
  ASSERT_EQ(services.stderr_lines.size(), 2u);
  EXPECT_TRUE(services.stderr_lines[0].starts_with("Logger initialized, log_dir: "));
  EXPECT_EQ(services.stderr_lines[1], "Failed to initialize logger: Permission denied (os error 13)\n");
  const auto journal = host.journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "init tray"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "show main"), journal.end());
  EXPECT_EQ(journal.back(), "network monitor (own handle)");
}

TEST_F(SetupTest, ATrayFailureLeavesTheWindowShownAndTheMonitorStarted) {
  services.tray = std::unexpected("no tray host");
  setup_app(host, services.make());
  // The service's error text is appended to a fixed prefix, and the failure is logged exactly
  // once.
  EXPECT_EQ(logs.count(LogLevel::Error, "Failed to initialize system tray: no tray host"), 1u);
  EXPECT_TRUE(logs.contains("Main window shown"));
  EXPECT_TRUE(logs.contains("Network monitor started"));
}

// Started for the tray (the log-on entry's "--minimized"): the main window stays hidden where the
// tray shows the icon, and is shown as ever where none does; the rest of the setup runs alike.
TEST_F(SetupTest, AStartForTheTrayKeepsTheWindowHiddenOnlyWhereATrayShowsTheIcon) {
  struct Case {
    const char* what;
    bool minimized;
    bool tray_shown;
    bool shown;
    // nullptr where a plain start logs no extra line about the tray.
    const char* line;
  };
  const Case cases[] = {
      {"for the tray, with a tray", true, true, false, "Main window kept in the tray (started minimized)"},
      {"for the tray, without one", true, false, true, "Started minimized with no tray to hide in"},
      {"plainly, with a tray", false, true, true, nullptr},
      {"plainly, without one", false, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeShellHost h;
    h.tray_shown = c.tray_shown;
    FakeServices s{h};
    auto made = s.make();
    made.start_minimized = c.minimized;
    test::LogCapture capture;
    setup_app(h, made);
    // A shown window puts two entries, show and focus, between the tray and the next spawn; a
    // hidden one puts none there.
    const Journal after_tray = c.shown ? Journal{"init tray", "show main", "focus main", "spawn"} : Journal{"init tray", "spawn"};
    const auto journal = h.journal();
    const auto tray = std::find(journal.begin(), journal.end(), "init tray");
    ASSERT_NE(tray, journal.end());
    // Compares just the stretch that starts at "init tray": four of the five entries left when the
    // window is shown, two of the three when it stays hidden.
    EXPECT_EQ(Journal(tray, tray + static_cast<std::ptrdiff_t>(after_tray.size())), after_tray);
    EXPECT_EQ(journal.back(), "network monitor (own handle)");
    EXPECT_EQ(capture.contains("Main window shown"), c.shown);
    if (c.line != nullptr) {
      EXPECT_EQ(capture.count(LogLevel::Info, c.line), 1u);
    }
    set_global_app_handle(nullptr);
  }
}

TEST_F(SetupTest, TheGeoIpTaskLogsEachOutcomeOnce) {
  struct Case {
    GeoIpOpenResult result;
    LogLevel level;
    const char* line;
  };
  // A missing database and one that fails to open are both errors but have different lines; the
  // second carries the opener's own text after a prefix.
  const Case cases[] = {
      {true, LogLevel::Info, "GeoIP database initialized"},
      {false, LogLevel::Error, "GeoIP database missing"},
      {std::unexpected("Failed to open GeoIP database: bad metadata"), LogLevel::Error,
       "Failed to initialize GeoIP database: Failed to open GeoIP database: bad metadata"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    int calls = 0;
    // Calls the task directly, without the rest of setup. The opener must run once, and the single
    // captured event shows that no outcome is logged twice.
    init_geoip_task([&] {
      ++calls;
      return c.result;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.count(c.level, c.line), 1u) << c.line;
  }
}

// Setup sets the global handle only if none is there yet, so the one set first wins over the
// host's own.
TEST_F(SetupTest, AnEarlierGlobalHandleIsKept) {
  auto first = std::make_shared<AppHandle>();
  set_global_app_handle(first);
  setup_app(host, services.make());
  EXPECT_EQ(global_app_handle(), first);
}

TEST(SetupLogDir, FallsBackStepByStep) {
  using P = std::filesystem::path;
  // The third argument wins, then the first, then the second. The roaming folder is shared between
  // programs, so Pelio is added below it, giving /r/Pelio/logs; with nothing known the result is
  // the relative path logs.
  EXPECT_EQ(choose_log_dir(P("/h"), P("/r"), P("/own")), P("/own/logs"));
  EXPECT_EQ(choose_log_dir(P("/h"), P("/r"), std::nullopt), P("/h/logs"));
  EXPECT_EQ(choose_log_dir(std::nullopt, P("/r"), std::nullopt), P("/r/Pelio/logs"));
  EXPECT_EQ(choose_log_dir(std::nullopt, std::nullopt, std::nullopt), P("logs"));
}

TEST(SetupLogDir, QuotesThePathAsADebugPrintDoes) {
  EXPECT_EQ(path_debug_text("/data/logs"), "\"/data/logs\"");
  // Each backslash is doubled, so C:\Users becomes C:\\Users in the output. Quotes and line breaks
  // are escaped as well, while a letter such as ä stays as it is.
  EXPECT_EQ(path_debug_text("C:\\Users\\a b\\logs"), "\"C:\\\\Users\\\\a b\\\\logs\"");
  EXPECT_EQ(path_debug_text("/a\"b\n"), "\"/a\\\"b\\n\"");
  EXPECT_EQ(path_debug_text("/dä/x"), "\"/dä/x\"");
}

// The real start's logger makes the data folder that holds the logs the user's alone: a folder
// that an earlier start (or the web view, which makes it first) left open to others is narrowed
// before the first line is written.
TEST(StartupLogger, TheDataFolderIsTheUsersAloneFromTheFirstStart) {
  namespace fs = std::filesystem;
  test::TempDir home;
  // perms::mask keeps the set-id and sticky bits too, so equality with 0700 also rules those out.
  const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
  const fs::path opened = home.path() / "opened" / "com.tesk.Pelio";
  fs::create_directories(opened);
  // Set explicitly because the mode that create_directories leaves depends on the process's umask.
  fs::permissions(opened, fs::perms(0755));
  // Covers both ways in: a folder the logger has to create, parents included, and an existing one
  // at 0755 that it has to narrow to 0700.
  for (const fs::path& data : {home.path() / "missing" / "com.tesk.Pelio", opened}) {
    const auto services = default_startup_services();
    ASSERT_TRUE(services.init_logger(LoggerConfig{LogLevel::Info, data / "logs", false, true}));
    // Logged before the checks, so the modes are read after a line has gone through the logger and
    // the log file is there to be counted.
    log_info("pelio_lib", "Pelio starting...");
    EXPECT_EQ(mode_of(data), fs::perms(0700)) << data;
    EXPECT_EQ(mode_of(data / "logs"), fs::perms(0700)) << data;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data / "logs")) {
      ++files;
      EXPECT_EQ(mode_of(entry.path()), fs::perms(0600)) << entry.path();
    }
    EXPECT_EQ(files, 1U);
    // The pipeline is global. Removing it at the end of each round keeps later log lines from
    // going to a folder that is deleted with the temporary directory.
    install_log_pipeline(nullptr);
  }
}

}  // namespace
}  // namespace pelio
