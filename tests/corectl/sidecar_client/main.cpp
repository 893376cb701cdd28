// A client for the core-tree tests: starts its first argument, with the rest as arguments, as its
// core (spawn_sidecar), writes "core <id>" once the core says its controller listens, and on
// SIGUSR1 exits normally without stopping the core, as a client that quits and forgets it would.
// SIGTERM and SIGKILL end it as they would end the client.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "platform/sidecar_process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  std::promise<void> listening;
  bool said = false;
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto core = pelio::platform::spawn_sidecar(argv[1], args, [&](pelio::platform::ChildEvent event) {
    if (said) return;
    if (event.kind == pelio::platform::ChildEvent::Kind::Terminated ||
        event.text.find("RESTful API listening at") != std::string::npos) {
      said = true;
      listening.set_value();
    }
  });
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  listening.get_future().wait();
  std::printf("core %u\n", (*core)->pid());
  std::fflush(stdout);
  int received = 0;
  sigwait(&quit, &received);
  std::exit(0);
}
