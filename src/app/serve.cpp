#include "app/serve.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "shell/access.h"
#include "shell/bridge_server.h"
#include "shell/web_assets.h"
#include "state/app_state.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/logger.h"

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

  // The same daily, scrambled log files as the desktop window writes, in the data folder's
  // "logs" (the folders resolve once the global handle is stored); nothing on the console,
  // whose standard output carries the bridge's address.
  if (auto log_dir = get_log_dir(); !log_dir) {
    std::fprintf(stderr, "pelio: no log folder: %s\n", log_dir.error().message_text().c_str());
  } else if (auto logger = init_logger(LoggerConfig{LogLevel::Info, *log_dir, false, true}); !logger) {
    std::fprintf(stderr, "Failed to initialize logger: %s\n", logger.error().message_text().c_str());
  }
  log_info("pelio_lib", std::string(build_settings::product_name) + " starting...");

  if (build_settings::is_test_profile) {
    log_warn("pelio_lib", "Built with the test profile of build settings: not for release");
  }

  // The bridge serves the embedded pages and decides calls as the window "main" does. Its own
  // origin (http://127.0.0.1:PORT) is the pages' origin; the port is known once it is bound,
  // before the first call can arrive.
  std::unique_ptr<BridgeServer> bridge_holder;
  auto access = access_list_check(app_access_list(), [&bridge_holder](std::string_view origin) {
    return bridge_holder->is_own_origin(origin);
  });
  bridge_holder = std::make_unique<BridgeServer>(dispatcher, app, table_web_assets(embedded_asset_table()),
                                                 std::move(access), BridgeOptions{options.port, {}});
  BridgeServer& bridge = *bridge_holder;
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
