// A child for the process tests: writes every argument it got (as Windows split its command
// line) on a line of its own to standard output, "stderr line" to standard error, and exits with
// the code given by an argument "exit=N". With the argument "wait" it waits to be killed. With
// PELIO_TEST_CHILD_MARK set it first makes that file, so a test sees that it ran (planted under
// another program's name). With the argument "spawn" it first starts another copy of itself that
// waits, out of its job when it may leave it, and writes "child <id>".

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  wchar_t mark[MAX_PATH];
  if (::GetEnvironmentVariableW(L"PELIO_TEST_CHILD_MARK", mark, MAX_PATH) > 0) {
    ::CloseHandle(::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  int code = 0;
  bool wait = false;
  bool spawn = false;
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = args[i];
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), text.data(), size, nullptr, nullptr);
    std::printf("[%s]\n", text.c_str());
    if (arg.rfind(L"exit=", 0) == 0) code = std::stoi(arg.substr(5));
    if (arg == L"wait") wait = true;
    if (arg == L"spawn") spawn = true;
  }
  if (spawn) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" wait";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // As a program that tries to outlive whoever started it would: out of the job first.
    bool started = ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS,
                                    nullptr, nullptr, &startup, &info) != 0;
    if (!started) {
      started = ::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                                 &info) != 0;
    }
    if (started) {
      std::printf("child %lu\n", static_cast<unsigned long>(info.dwProcessId));
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "stderr line\n");
  std::fflush(stderr);
  if (wait) ::Sleep(INFINITE);
  return code;
}
