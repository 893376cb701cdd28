// Child processes on Windows. A child is held by its process handle, which names that one
// process for as long as it is open, so ending it can never hit a process that got its id later.
// Children start without a console window, and inherit exactly the pipe ends meant for them
// (an explicit handle list), so a pipe of one child never stays open in another.

#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/file_access.h"
#include "platform/process.h"
#include "platform/windows/child_start.h"
#include "platform/windows/held_program_windows.h"
#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::platform::win {
namespace {

std::unexpected<std::error_code> last_error() { return std::unexpected(last_error_code()); }

}  // namespace

std::expected<ChildPipe, std::error_code> make_child_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) return last_error();
  ChildPipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) return last_error();
  return pipe;
}

namespace {

UniqueHandle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

}  // namespace

std::expected<StartedChild, std::error_code> start_child(const std::wstring& program, std::wstring line, HANDLE out,
                                                         HANDLE err, bool suspended) {
  // Standard input (and standard error, when the caller gives none) are inheritable copies of
  // ours; a service has neither.
  UniqueHandle input = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
  UniqueHandle own_error;
  if (err == nullptr) {
    own_error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
    err = own_error.get();
  }

  std::array<HANDLE, 3> inherited{};
  DWORD count = 0;
  inherited[count++] = out;
  if (err != nullptr) inherited[count++] = err;
  if (input) inherited[count++] = input.get();

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const BOOL created = ::CreateProcessW(program.empty() ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                                        TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                            (suspended ? CREATE_SUSPENDED : 0),
                                        nullptr, nullptr, &startup.StartupInfo, &info);
  if (!created) return last_error();
  StartedChild started{UniqueHandle(info.hProcess), static_cast<std::uint32_t>(info.dwProcessId), UniqueHandle(info.hThread)};
  if (!suspended) started.thread.reset();
  return started;
}

std::expected<UniqueHandle, std::error_code> job_around(HANDLE process) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_error_code());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(last_error_code());
  }
  if (process != nullptr && !::AssignProcessToJobObject(job.get(), process)) return std::unexpected(last_error_code());
  return job;
}

void end_job(HANDLE job) {
  ::TerminateJobObject(job, 1);
  // Termination is only begun: the job is asked again until it holds no process. A process that
  // was starting one as the job was ended is ended with it.
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    ::TerminateJobObject(job, 1);
    ::Sleep(1);
  }
}

}  // namespace pelio::platform::win

namespace pelio::platform {
namespace {

using win::UniqueHandle;

class PipeStream final : public OutputStream {
 public:
  explicit PipeStream(UniqueHandle handle) : handle_(std::move(handle)) {}
  long read_some(std::span<char> buffer) override {
    DWORD n = 0;
    const DWORD size = buffer.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(buffer.size());
    if (::ReadFile(handle_.get(), buffer.data(), size, &n, nullptr)) return static_cast<long>(n);
    // The child's end closed: the end of the stream.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }

 private:
  UniqueHandle handle_;
};

class HandleChild final : public ChildProcess {
 public:
  // `job`: the child's own job (SpawnLimits::own_session), ended with it; none for a child alone.
  HandleChild(UniqueHandle process, std::uint32_t pid, UniqueHandle job)
      : process_(std::move(process)), pid_(pid), job_(std::move(job)) {}

  std::uint32_t pid() const override { return pid_; }

  // The handle stays open until the object goes, so a wait_for_end on another thread never
  // meets a closed one. A child in a job of its own takes everything it started with it, also
  // after it ended by itself (what it left running is still in the job).
  void kill_and_reap() override {
    if (!process_ || ended_) return;
    if (job_) {
      win::end_job(job_.get());
    } else {
      // Fails harmlessly on a process that has already ended.
      ::TerminateProcess(process_.get(), 1);
    }
    ::WaitForSingleObject(process_.get(), INFINITE);
    ended_ = true;
  }

  void wait_for_end() override {
    if (process_) ::WaitForSingleObject(process_.get(), INFINITE);
  }

  bool wait_for_end_within(std::chrono::milliseconds timeout) override {
    if (!process_) return true;
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7FFFFFFE);
    return ::WaitForSingleObject(process_.get(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  }

  std::optional<ChildExit> exit_status() override {
    if (!process_ || ended_) return std::nullopt;
    DWORD code = 0;
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process_.get(), &code)) {
      return std::nullopt;
    }
    return ChildExit{false, static_cast<int>(code)};
  }

 private:
  UniqueHandle process_;
  std::uint32_t pid_;
  UniqueHandle job_;  // closing it (KILL_ON_JOB_CLOSE) ends what is left, however this process ends
  bool ended_ = false;
};

std::vector<std::wstring> wide_args(const std::vector<std::string>& args) {
  std::vector<std::wstring> out;
  out.reserve(args.size());
  for (const auto& arg : args) out.push_back(win::widen(arg));
  return out;
}

// True when `path` leads to the file of `identity`.
bool leads_to(const std::filesystem::path& path, const win::FileIdentity& identity) {
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  const auto found = win::identity_of(file.get());
  return found && *found == identity;
}

// `held`: the process runs only when its path still leads to that file. `own_job`: it runs in a
// job of its own, put there before its first instruction, so all it ever starts is in it too.
// Either way it is made suspended and resumed once that holds.
std::expected<SpawnedChild, std::error_code> spawn(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const win::FileIdentity* held, bool own_job) {
  auto out = win::make_child_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = win::make_child_pipe();
  if (!err) return std::unexpected(err.error());
  const bool suspended = held != nullptr || own_job;
  auto started = win::start_child(program.wstring(), win::command_line(program.wstring(), wide_args(args)), out->write.get(),
                       err->write.get(), suspended);
  if (!started) return std::unexpected(started.error());
  const auto refuse = [&](std::error_code error) {
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
    return std::unexpected(error);
  };
  UniqueHandle job;
  if (own_job) {
    auto made = win::job_around(started->process.get());
    if (!made) return refuse(made.error());
    job = std::move(*made);
  }
  if (suspended) {
    if (held != nullptr && !leads_to(program, *held)) return refuse(std::make_error_code(std::errc::permission_denied));
    if (::ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) return refuse(win::last_error_code());
    started->thread.reset();
  }
  // Only the child holds the write ends now, so its end is the streams' end.
  out->write.reset();
  err->write.reset();
  SpawnedChild child;
  child.process = std::make_unique<HandleChild>(std::move(started->process), started->pid, std::move(job));
  child.stdout_stream = std::make_unique<PipeStream>(std::move(out->read));
  child.stderr_stream = std::make_unique<PipeStream>(std::move(err->read));
  return child;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_with_output(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args, SpawnLimits limits) {
  return spawn(program, args, nullptr, limits.own_session);
}

std::expected<SpawnedChild, std::error_code> spawn_with_output(const HeldProgram& program,
                                                               const std::vector<std::string>& args, SpawnLimits limits) {
  const auto* held = dynamic_cast<const win::OpenHeldProgram*>(&program);
  if (held == nullptr) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return spawn(held->path(), args, &held->identity(), limits.own_session);
}

bool runs_children_as_accounts() { return false; }

// A child of a session of its own runs in a job of its own, which its kill_and_reap ends whole:
// nothing is left over for these two.
std::size_t end_orphaned_descendants() { return 0; }

void reap_ended_orphans() {}

std::optional<AccountIdentity> account_identity(std::uint32_t) { return std::nullopt; }

std::expected<ProgramRun, std::error_code> run_program(const std::string& program, const std::vector<std::string>& args) {
  auto out = win::make_child_pipe();
  if (!out) return std::unexpected(out.error());
  auto started = win::start_child(L"", win::command_line(win::widen(program), wide_args(args)), out->write.get(), nullptr);
  if (!started) return std::unexpected(started.error());
  out->write.reset();
  ProgramRun run;
  PipeStream stream(std::move(out->read));
  char buffer[4096];
  for (long n; (n = stream.read_some(buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  ::WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  run.exit_code = ::GetExitCodeProcess(started->process.get(), &code) ? static_cast<int>(code) : -1;
  return run;
}

}  // namespace pelio::platform
