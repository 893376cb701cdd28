/*
 * Checks how on_run_event cleans up on exit: which steps run, in which order, and how long a
 * hanging step can delay the rest. steps_into builds steps that write to a SharedJournal, and
 * StandInService adds the requests it receives from its own thread, so one list shows the
 * sequence. The core keeps its own request journal, read back through core_patches. Core, service
 * and journal must exist before on_run_event is called. Tests about hanging steps shorten chosen
 * bounds of roomy_timeouts.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/api.h"
#include "kit/core_double_process.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "shell/shutdown.h"

namespace pelio {
namespace {

using namespace std::chrono_literals;
using Journal = std::vector<std::string>;

// Entries come from the steps and from the service's accept thread, so each access takes the
// mutex. Their order is the order in which the writers got the lock.
class SharedJournal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while another thread may still
  // append.
  Journal entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count(const std::string& entry) const {
    auto e = entries();
    return static_cast<std::size_t>(std::count(e.begin(), e.end(), entry));
  }

 private:
  mutable std::mutex mutex_;
  Journal entries_;
};

// The stand-in core (pelio-core-double) with its request journal switched on.
test::CoreDoubleProcess start_core(const std::string& script = "{}") {
  auto core = test::CoreDoubleProcess::start({PELIO_CORE_DOUBLE, "mode: rule\nrules:\n  - MATCH,DIRECT\n", script,
                                              test::CoreDoubleProcess::Wait::Listening});
  if (!core) throw std::runtime_error(core.error());
  return std::move(*core);
}

// The core's PATCH requests as the stand-in journaled them: "PATCH /configs BODY".
std::vector<std::string> core_patches(const test::CoreDoubleProcess& core) {
  std::vector<std::string> out;
  for (const auto& line : core.journal_lines()) {
    auto entry = nlohmann::json::parse(line);
    // entry is not const, so a line without "method" yields null here and is skipped. A PATCH
    // without a body still gives a string, one that ends in a space.
    if (entry["method"] == "PATCH") {
      out.push_back("PATCH " + entry["target"].get<std::string>() + " " + entry.value("body", std::string()));
    }
  }
  return out;
}

// The helper service, standing in on a Unix socket with its one-line protocol. It can answer
// promptly, report the core running forever, or read requests and never answer.
class StandInService {
 public:
  enum class Mode { StopsAfter, RunningForever, Silent };

  // Listens before the thread starts, so a client can connect as soon as the constructor returns,
  // even if accept() has not run yet. The thread is started in the body because serve() uses
  // members declared after thread_.
  StandInService(SharedJournal& journal, Mode mode, std::filesystem::path path, int running_replies = 2)
      : journal_(journal), mode_(mode), path_(std::move(path)), running_replies_(running_replies) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInService() {
    // Raised before the listener goes down, so serve() drops a connection it accepts from then on.
    // On Linux it is shutdown() that wakes a thread blocked in accept().
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    // After the join serve() can add nothing more to held_. Closing these sockets gives end of
    // file to clients still blocked in service_request, which ends their read loop.
    std::lock_guard lock(mutex_);
    for (int fd : held_) ::close(fd);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::string request;
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n') request += c;
      // Journaled before the reply is sent, so once a client has its answer the entry is already
      // in the list and the order can be checked.
      journal_.add("service " + request);
      // The loop goes on accepting, so a STATUS sent after an unanswered STOP still reaches the
      // journal.
      if (mode_ == Mode::Silent) {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);  // never answered, never closed while the test runs
        continue;
      }
      std::string reply = "OK|";
      if (request == "STATUS") {
        // With running_replies_ at 2, status_seen_ is 0 and 1 for the first two STATUS requests,
        // which get "Running|4242", and 2 for the third, which gets "Stopped". The counter needs
        // no lock because only the serve() thread uses it.
        const bool stopped = mode_ == Mode::StopsAfter && status_seen_++ >= running_replies_;
        reply += stopped ? "Stopped" : "Running|4242";
      }
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  SharedJournal& journal_;
  Mode mode_;
  std::filesystem::path path_;
  int running_replies_;
  int status_seen_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// One request to the service: the reply read to its end, or the failure. Deliberately without
// a time-out of its own: the shutdown sequence must bound it.
std::expected<std::string, std::string> service_request(const std::filesystem::path& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::unexpected("cannot connect to the service");
  }
  const std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  std::string reply;
  char buf[256];
  // The reply ends when the service closes its side, so this blocks for as long as a silent
  // service holds the socket.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A connection closed without a reply also fails here, since an empty string lacks the prefix.
  // "OK|Running|4242" comes back as "Running|4242".
  if (!reply.starts_with("OK|")) return std::unexpected("Unexpected response: " + reply);
  return reply.substr(3);
}

// Bounds that a step which answers never comes near, however busy the machine: each test shortens
// only the bounds of the steps it makes hang (a step that answered late would otherwise count as
// one that hung, and the steps after it would be checked against the wrong journal).
ShutdownTimeouts roomy_timeouts() {
  ShutdownTimeouts t;
  t.proxy_guard_stop = 30s;
  t.clear_system_proxy = 30s;
  t.core_status = 30s;
  t.tun_patch = 30s;
  t.service_stop = 30s;
  t.status_request = 30s;
  t.service_stop_wait = 30s;
  t.status_pause = 20ms;
  t.core_stop = 30s;
  return t;
}

// The lambdas hold the journal by reference, so it must outlive any step still running, and the
// URL and path by value. The defaults serve tests without service mode, which use neither.
ShutdownSteps steps_into(SharedJournal& journal, bool service_mode, std::string core_url = {},
                         std::filesystem::path service_path = {}) {
  ShutdownSteps s;
  s.stop_proxy_guard = [&journal] { journal.add("stop guard"); };
  s.clear_system_proxy = [&journal] { journal.add("clear proxy"); };
  s.core_in_service_mode = [&journal, service_mode] {
    journal.add("core status");
    return service_mode;
  };
  s.disable_tun_through_controller = [&journal, core_url] {
    const CoreApi api(core_url, std::nullopt);
    // Written only after the PATCH succeeds; an attempt that hangs or fails leaves no entry.
    if (api.patch_configs_json({{"tun", {{"enable", false}}}})) journal.add("core TUN off");
  };
  // Neither this step nor the STATUS one writes to the journal: the service records what it
  // receives, so an entry proves that the request arrived.
  s.send_service_stop = [service_path] { (void)service_request(service_path, "STOP"); };
  s.query_service_status = [service_path] { return service_request(service_path, "STATUS"); };
  s.stop_core = [&journal] { journal.add("stop core"); };
  s.record_clean_end = [&journal] { journal.add("clean end"); };
  return s;
}

std::vector<std::string> lib_messages(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.target == "pelio_lib") out.push_back(e.message);
  }
  return out;
}

TEST(Shutdown, WithoutAServiceCoreTheGuardStopsThenTheProxyClearsThenTheCoreStops) {
  test::LogCapture logs;
  SharedJournal journal;
  on_run_event(RunEvent::Exit, steps_into(journal, false), roomy_timeouts());
  // A core outside service mode gets neither the controller PATCH nor a service request, only
  // stop_core.
  EXPECT_EQ(journal.entries(), (Journal{"stop guard", "clear proxy", "core status", "stop core", "clean end"}));
  EXPECT_EQ(lib_messages(logs), (Journal{"Application exiting, cleaning up...", "Cleanup completed"}));
}

TEST(Shutdown, OnlyTheExitEventRunsTheCleanUp) {
  test::LogCapture logs;
  SharedJournal journal;
  on_run_event(RunEvent::ExitRequested, steps_into(journal, false));
  on_run_event(RunEvent::Other, steps_into(journal, false));
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST(Shutdown, AServiceCoreIsSwitchedOffThroughTheControllerThenStoppedThroughTheService) {
  test::LogCapture logs;
  test::TempDir dir;
  SharedJournal journal;
  auto core = start_core();
  StandInService service(journal, StandInService::Mode::StopsAfter, dir.path() / "service.sock", 2);
  on_run_event(RunEvent::Exit, steps_into(journal, true, core.base_url(), dir.path() / "service.sock"),
               roomy_timeouts());

  // Each step ends before the next begins, so entries from two threads still have one fixed order.
  // Two "Running" replies and then "Stopped" make three STATUS requests, and "stop core" is absent
  // because the service stops this core.
  EXPECT_EQ(journal.entries(), (Journal{"stop guard", "clear proxy", "core status", "core TUN off", "service STOP",
                                        "service STATUS", "service STATUS", "service STATUS", "clean end"}));
  EXPECT_EQ(core_patches(core), (Journal{"PATCH /configs {\"tun\":{\"enable\":false}}"}));
  EXPECT_EQ(lib_messages(logs), (Journal{"Application exiting, cleaning up...", "Stopping service mode core...",
                                     "Service mode core stopped", "Cleanup completed"}));
}

TEST(Shutdown, FinishesWithinItsTimeoutsWhenTheServiceNeverAnswers) {
  test::LogCapture logs;
  test::TempDir dir;
  SharedJournal journal;
  auto core = start_core();
  StandInService service(journal, StandInService::Mode::Silent, dir.path() / "service.sock");
  auto timeouts = roomy_timeouts();
  timeouts.service_stop = 300ms;
  timeouts.status_request = 300ms;
  // The wait has room for three requests of 300 ms with 20 ms pauses (940 ms), so a count of one
  // STATUS shows that the missing answer ended the wait, not this bound.
  timeouts.service_stop_wait = 1s;
  const auto started = std::chrono::steady_clock::now();
  on_run_event(RunEvent::Exit, steps_into(journal, true, core.base_url(), dir.path() / "service.sock"), timeouts);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_LT(elapsed, timeouts.total());
  EXPECT_EQ(core_patches(core).size(), 1u);
  // STOP went out and got no answer; the first STATUS got none either, which ends the wait.
  EXPECT_EQ(journal.count("service STOP"), 1u);
  EXPECT_EQ(journal.count("service STATUS"), 1u);
  EXPECT_EQ(journal.count("stop core"), 0u);
  EXPECT_TRUE(logs.contains("Shutdown step timed out: service STOP"));
  EXPECT_EQ(lib_messages(logs).back(), "Cleanup completed");
  EXPECT_TRUE(logs.contains("Service mode core stopped"));
}

TEST(Shutdown, ACoreThatNeverAnswersHoldsTheExitOnlyForItsStepBound) {
  test::LogCapture logs;
  test::TempDir dir;
  SharedJournal journal;
  auto core = start_core(R"({"hang": true})");
  // With 0 running replies the first STATUS already gets "Stopped", since 0 >= 0, which leaves the
  // PATCH as the one slow step.
  StandInService service(journal, StandInService::Mode::StopsAfter, dir.path() / "service.sock", 0);
  auto timeouts = roomy_timeouts();
  timeouts.tun_patch = 1000ms;
  const auto started = std::chrono::steady_clock::now();
  on_run_event(RunEvent::Exit, steps_into(journal, true, core.base_url(), dir.path() / "service.sock"), timeouts);
  EXPECT_LT(std::chrono::steady_clock::now() - started, timeouts.total());
  EXPECT_TRUE(logs.contains("Shutdown step timed out: disable TUN"));
  // "core TUN off" is missing because the PATCH got no answer, yet the service steps follow as
  // usual.
  EXPECT_EQ(journal.entries(), (Journal{"stop guard", "clear proxy", "core status", "service STOP", "service STATUS",
                                        "clean end"}));
}

TEST(Shutdown, AServiceThatKeepsReportingTheCoreRunningHoldsTheExitOnlyForTheWaitBound) {
  test::LogCapture logs;
  test::TempDir dir;
  SharedJournal journal;
  auto core = start_core();
  StandInService service(journal, StandInService::Mode::RunningForever, dir.path() / "service.sock");
  auto timeouts = roomy_timeouts();
  timeouts.service_stop_wait = 1s;
  const auto started = std::chrono::steady_clock::now();
  on_run_event(RunEvent::Exit, steps_into(journal, true, core.base_url(), dir.path() / "service.sock"), timeouts);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // The lower limit shows that "Running" replies keep the wait going to its bound; two or more
  // STATUS requests show that it polls.
  EXPECT_GE(elapsed, timeouts.service_stop_wait);
  EXPECT_LT(elapsed, timeouts.total());
  EXPECT_GE(journal.count("service STATUS"), 2u);
  EXPECT_TRUE(logs.contains("Service mode core stopped"));
}

TEST(Shutdown, AGoneServiceEndsTheWaitAtOnce) {
  test::LogCapture logs;
  test::TempDir dir;
  SharedJournal journal;
  auto core = start_core();
  // No service is there to journal requests, so the replaced step counts them itself. With 30 s
  // bounds, a count of one shows that the failed connection ended the wait.
  std::atomic<int> status_requests = 0;
  auto steps = steps_into(journal, true, core.base_url(), dir.path() / "nobody.sock");
  steps.query_service_status = [&, path = dir.path() / "nobody.sock"] {
    ++status_requests;
    return service_request(path, "STATUS");
  };
  on_run_event(RunEvent::Exit, steps, roomy_timeouts());
  EXPECT_EQ(status_requests.load(), 1);
  EXPECT_TRUE(logs.contains("Service mode core stopped"));
}

TEST(Shutdown, AHangingOrFailingStepDoesNotStopTheLaterOnes) {
  test::LogCapture logs;
  SharedJournal journal;
  auto release = std::make_shared<std::promise<void>>();
  auto steps = steps_into(journal, false);
  // The step owns a shared future, so it can go on waiting after on_run_event has given up on it.
  steps.stop_proxy_guard = [gate = release->get_future().share()] { gate.wait(); };
  steps.clear_system_proxy = [] { throw std::runtime_error("registry unavailable"); };
  auto timeouts = roomy_timeouts();
  timeouts.proxy_guard_stop = 300ms;
  on_run_event(RunEvent::Exit, steps, timeouts);
  // Released only after on_run_event returns, so the step surely outlasts its 300 ms bound; now
  // its wait can end.
  release->set_value();

  EXPECT_EQ(journal.entries(), (Journal{"core status", "stop core", "clean end"}));
  EXPECT_TRUE(logs.contains("Shutdown step timed out: stop ProxyGuard"));
  EXPECT_TRUE(logs.contains("Shutdown step failed: clear system proxy"));
  EXPECT_EQ(lib_messages(logs).back(), "Cleanup completed");
}

TEST(Shutdown, RunBoundedTellsWhetherTheStepFinished) {
  EXPECT_TRUE(run_bounded("quick", 1s, [] {}));
  std::promise<void> gate;
  // The lambda's own copy lets the stuck step keep waiting after run_bounded returns, until
  // set_value() frees it.
  auto waiting = gate.get_future().share();
  EXPECT_FALSE(run_bounded("stuck", 50ms, [waiting] { waiting.wait(); }));
  gate.set_value();
}

}  // namespace
}  // namespace pelio
