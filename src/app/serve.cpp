#include "app/serve.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "shell/bridge_server.h"
#include "state/app_state.h"
#include "utils/app_handle.h"
#include "utils/log.h"

namespace pelio {

int run_serve(const ServeOptions& options) {
  // Block the stop signals before any thread starts, so only the waiter below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto state = std::make_shared<AppState>();
  auto app = std::make_shared<AppHandle>();
  set_global_app_handle(app);
  auto dispatcher = std::make_shared<Dispatcher>(state);

  if (build_settings::is_test_profile) {
    log_warn("pelio_lib", "Built with the test profile of build settings: not for release");
  }

  BridgeServer bridge(dispatcher, app, nullptr, nullptr, BridgeOptions{options.port, {}});
  if (!bridge.start()) {
    std::fprintf(stderr, "pelio: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(options.port));
    return 1;
  }
  std::printf("%s bridge listening on %s\nOpen %s?token=%s\n", std::string(build_settings::product_name).c_str(),
              bridge.url().c_str(), bridge.url().c_str(), bridge.token().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    bridge.stop();
  });
  waiter.detach();
  bridge.wait();
  return 0;
}

}  // namespace pelio
