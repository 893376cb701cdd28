// A child for the process tests: writes every argument it got (as Windows split its command
// line) on a line of its own to standard output, "stderr line" to standard error, and exits with
// the code given by an argument "exit=N". With the argument "wait" it waits to be killed.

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
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  int code = 0;
  bool wait = false;
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = args[i];
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, arg.c_str(), static_cast<int>(arg.size()), text.data(), size, nullptr, nullptr);
    std::printf("[%s]\n", text.c_str());
    if (arg.rfind(L"exit=", 0) == 0) code = std::stoi(arg.substr(5));
    if (arg == L"wait") wait = true;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "stderr line\n");
  std::fflush(stderr);
  if (wait) ::Sleep(INFINITE);
  return code;
}
