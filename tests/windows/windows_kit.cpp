/*
 * Lets tests start programs, talk to them over named pipes and look at what they leave behind.
 * pipe_request retries its open through wait_until, then writes once and reads to the end.
 * run_captured gives a child the write ends of two pipes while drain threads collect the read ends
 * into the result, whose strings are complete only after both joins.
 */
#include "windows/windows_kit.h"

#include <atomic>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/windows/win_command_line.h"
#include "platform/windows/win_util.h"

namespace pelio::test {

using platform::win::UniqueHandle;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> pipe_request(const std::wstring& pipe, const std::string& request,
                                        std::chrono::milliseconds timeout) {
  UniqueHandle handle;
  wait_until(
      [&] {
        // The retry relies on UniqueHandle testing false for INVALID_HANDLE_VALUE, which
        // CreateFileW returns on failure.
        handle.reset(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        return static_cast<bool>(handle);
      },
      timeout);
  if (!handle) return std::nullopt;
  DWORD n = 0;
  if (!request.empty()) ::WriteFile(handle.get(), request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
  // A server that sends nothing yields an empty string, distinct from the nullopt of a failed
  // connection.
  std::string reply;
  char buffer[4096];
  while (::ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) reply.append(buffer, n);
  return reply;
}

namespace {

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// The attributes make both ends inheritable; the flag is then cleared on the read end, so the
// child inherits only the write end.
Pipe inheritable_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ::CreatePipe(&read, &write, &inheritable, 0);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return Pipe{UniqueHandle(read), UniqueHandle(write)};
}

// The caller must keep the handle and the string alive, and leave the string alone, until the
// thread is joined.
std::thread drain(HANDLE handle, std::string& into) {
  return std::thread([handle, &into] {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
  });
}

}  // namespace

ProgramResult run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::wstring> wide;
  for (const auto& arg : args) wide.push_back(platform::win::widen(arg));
  // Kept in a non-const string because CreateProcessW may modify the command line buffer.
  std::wstring line = platform::win::command_line(program.native(), wide);
  Pipe out = inheritable_pipe();
  Pipe err = inheritable_pipe();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.write.get();
  startup.hStdError = err.write.get();
  PROCESS_INFORMATION info{};
  ProgramResult result;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info)) {
    result.err = "CreateProcess failed, error " + std::to_string(::GetLastError()) + "\n";
    return result;
  }
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  // The parent's copies of the write ends must go before the joins: while one stays open, ReadFile
  // never reports the end of the pipe.
  out.write.reset();
  err.write.reset();
  // Both streams are read at once, since a child blocked on one full pipe would never finish the
  // other.
  std::thread out_reader = drain(out.read.get(), result.out);
  std::thread err_reader = drain(err.read.get(), result.err);
  out_reader.join();
  err_reader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
  result.exit_code = static_cast<int>(code);
  return result;
}

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  wchar_t base[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, base);
  // The process id separates concurrent test programs and the counter separates folders within
  // one, as in "pelio test 4120-0" and "pelio test 4120-1".
  path_ = std::filesystem::path(base) /
          (L"pelio test " + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
  // Process ids are reused, so an earlier run may have left a folder of this name.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // With an error code the removal doesn't throw on filesystem errors, which would end the program
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool process_running(DWORD pid) {
  // A process that cannot be opened counts as not running; for an open one, the zero wait times
  // out only while it runs.
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace pelio::test
