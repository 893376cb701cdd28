// A client for the system-proxy tests: points the current user's system proxy at 127.0.0.1 and
// the port of its first argument with the bypass list of its second, as the client's Connect does,
// writes "record " and the form in which the client records that setting, and waits to be
// killed, as a client that crashes while connected.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/left_system_proxy.h"
#include "platform/system_proxy.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto proxy = pelio::platform::make_desktop_system_proxy();
  const pelio::platform::OsProxySetting on{true, "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2]};
  if (auto applied = proxy->apply(on); !applied) {
    std::fprintf(stderr, "%s\n", applied.error().c_str());
    return 1;
  }
  std::printf("record %s\n", pelio::platform::proxy_record_text(proxy->kept_form(on)).c_str());
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
