// The client's own core on Windows runs in a job object of its own (win::job_around): the core is
// made suspended and put in the job before it runs its first instruction, so everything it ever
// starts is in the job too and none of it may leave. Ending the core ends the job, its own end
// ends what is left of the job, and the job ends with the client however the client ends: only
// the client holds its handle (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sidecar_lines.h"
#include "platform/sidecar_process.h"
#include "platform/windows/child_start.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::platform {
namespace {

using win::UniqueHandle;

// How long the end of the core waits for its output pipes to close once its job is ended, so
// its last lines are delivered before its end: a process outside the job that was handed a pipe
// could hold one open for ever.
constexpr DWORD output_drain_ms = 2000;

struct ChildState {
  UniqueHandle process;
  UniqueHandle job;
  std::uint32_t pid = 0;
  ChildEventSink sink;

  std::mutex mutex;
  std::condition_variable changed;
  int open_streams = 2;
  bool done = false;  // the Terminated event was delivered: the core and its job are gone
  ChildTermination termination;

  // One event at a time, none after the last.
  void deliver(ChildEvent event) {
    std::lock_guard lock(sink_mutex);
    const bool last = event.kind == ChildEvent::Kind::Terminated;
    if (!closed) sink(std::move(event));
    closed = closed || last;
  }

 private:
  std::mutex sink_mutex;
  bool closed = false;
};

void read_lines(const std::shared_ptr<ChildState>& state, UniqueHandle pipe, ChildEvent::Kind kind) {
  LineCutter lines;
  const auto deliver = [&](std::string line) { state->deliver(ChildEvent{kind, std::move(line), {}}); };
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr)) {
      // Every holder of the write end has gone: the end of the stream.
      if (::GetLastError() != ERROR_BROKEN_PIPE) {
        state->deliver(ChildEvent{ChildEvent::Kind::Error, "read failed: " + win::system_error_text(::GetLastError()), {}});
      }
      break;
    }
    if (n == 0) break;
    lines.add(std::string_view(buffer, n), deliver);
  }
  lines.finish(deliver);
  {
    std::lock_guard lock(state->mutex);
    --state->open_streams;
  }
  state->changed.notify_all();
}

void watch(const std::shared_ptr<ChildState>& state) {
  ::WaitForSingleObject(state->process.get(), INFINITE);
  DWORD code = 0;
  ChildTermination termination;
  if (::GetExitCodeProcess(state->process.get(), &code)) termination.code = static_cast<int>(code);
  // The core's end ends whatever it left running.
  win::end_job(state->job.get());
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::milliseconds(output_drain_ms), [&] { return state->open_streams == 0; });
    state->termination = termination;
  }
  state->deliver(ChildEvent{ChildEvent::Kind::Terminated, {}, termination});
  {
    std::lock_guard lock(state->mutex);
    state->done = true;
  }
  state->changed.notify_all();
}

class WindowsSidecarChild final : public SidecarChild {
 public:
  explicit WindowsSidecarChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  std::uint32_t pid() const override { return state_->pid; }

  std::expected<void, std::string> kill() override {
    std::unique_lock lock(state_->mutex);
    // The handle names the job as long as it is open, so no other process is ever ended.
    if (!state_->done) ::TerminateJobObject(state_->job.get(), 1);
    state_->changed.wait(lock, [&] { return state_->done; });
    return {};
  }

  ChildTermination wait() override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->done; });
    return state_->termination;
  }

 private:
  std::shared_ptr<ChildState> state_;
};

}  // namespace

std::expected<std::unique_ptr<SidecarChild>, std::string> spawn_sidecar(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args,
                                                                        ChildEventSink sink) {
  const auto text = [](const std::error_code& error) { return win::system_error_text(static_cast<DWORD>(error.value())); };
  auto out = win::make_child_pipe();
  if (!out) return std::unexpected(text(out.error()));
  auto err = win::make_child_pipe();
  if (!err) return std::unexpected(text(err.error()));
  std::vector<std::wstring> wide;
  wide.reserve(args.size());
  for (const auto& arg : args) wide.push_back(win::widen(arg));
  auto started = win::start_child(program.wstring(), win::command_line(program.wstring(), wide), out->write.get(),
                                  err->write.get(), true);
  if (!started) return std::unexpected(text(started.error()));
  const auto abandon = [&](const std::error_code& error) {
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
    return std::unexpected(text(error));
  };
  auto job = win::job_around(started->process.get());
  if (!job) return abandon(job.error());
  if (::ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) return abandon(win::last_error_code());
  started->thread.reset();
  // Only the core's job holds the write ends now, so its end is the streams' end.
  out->write.reset();
  err->write.reset();

  auto state = std::make_shared<ChildState>();
  state->process = std::move(started->process);
  state->job = std::move(*job);
  state->pid = started->pid;
  state->sink = std::move(sink);
  std::thread(read_lines, state, std::move(out->read), ChildEvent::Kind::Stdout).detach();
  std::thread(read_lines, state, std::move(err->read), ChildEvent::Kind::Stderr).detach();
  std::thread(watch, state).detach();
  return std::make_unique<WindowsSidecarChild>(std::move(state));
}

std::string_view executable_suffix() { return ".exe"; }

}  // namespace pelio::platform
