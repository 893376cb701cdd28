// A client for the core-job tests: starts its second argument, with the rest as arguments, as its
// core (spawn_sidecar), passes on each line the core writes and, once the core wrote a line
// "child <id>", writes "core <id>". Then, with "exit" as its first argument, it returns from main
// without stopping the core, as a client that quits and forgets it would, once the test has seen
// the core's child run (the event "Local\pelio-sidecar-client-<its pid>" is set); with "wait" it
// waits to be killed.

#include <windows.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/sidecar_process.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  std::promise<void> told;
  bool said = false;
  const std::vector<std::string> args(argv + 3, argv + argc);
  auto core = pelio::platform::spawn_sidecar(argv[2], args, [&](pelio::platform::ChildEvent event) {
    if (event.kind == pelio::platform::ChildEvent::Kind::Stdout) {
      std::printf("%s\n", event.text.c_str());
      std::fflush(stdout);
    }
    if (!said && (event.kind == pelio::platform::ChildEvent::Kind::Terminated || event.text.starts_with("child "))) {
      said = true;
      told.set_value();
    }
  });
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  told.get_future().wait();
  std::printf("core %u\n", (*core)->pid());
  std::fflush(stdout);
  if (mode == "wait") ::Sleep(INFINITE);
  const std::wstring name = L"Local\\pelio-sidecar-client-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE seen = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (seen == nullptr) return 3;
  ::WaitForSingleObject(seen, INFINITE);
  ::CloseHandle(seen);
  return 0;
}
