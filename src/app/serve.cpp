#include "app/serve.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "assets/access_list.h"
#include "assets/asset_table.h"
#include "browser/browser.h"
#include "commands/auth/connection_end.h"
#include "lib/dispatcher.h"
#include "pelio/build_settings.h"
#include "platform/url_opener.h"
#include "shell/access.h"
#include "shell/app_context.h"
#include "shell/bridge_server.h"
#include "shell/headless_host.h"
#include "shell/hooks.h"
#include "shell/plugin.h"
#include "shell/setup.h"
#include "shell/shutdown.h"
#include "shell/system_effects.h"
#include "shell/system_plugins.h"
#include "shell/web_assets.h"
#include "state/app_state.h"
#include "system/core_given_up.h"
#include "utils/app_handle.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/logger.h"

namespace pelio {
namespace {

// SIGINT, SIGTERM and SIGHUP (the session or terminal that started it ends) only write a byte
// into this pipe; the waiter thread does the rest. A handler (rather than a blocked mask) works
// whichever thread the signal lands on, libraries' own threads included.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(stop_pipe[1], &byte, 1);
}

bool install_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0 &&
         ::sigaction(SIGHUP, &action, nullptr) == 0;
}

void wait_for_stop_signal() {
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int run_serve(const ServeOptions& options) {
  if (!install_stop_signals()) {
    std::perror("pelio: cannot install signal handlers");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto state = std::make_shared<AppState>();
  // No window host here: the in-app browser cannot open, and the pages fall back to opening
  // links with the desktop's handler.
  state->browser->set_url_opener(platform::open_url_with_default_handler);
  auto app = std::make_shared<AppHandle>();
  set_global_app_handle(app);
  auto dispatcher = std::make_shared<Dispatcher>(state);
  // A session the panel ends switches the connection off even with no page open to see it; not
  // once this function is left and the state goes.
  const SessionEndFollowing session_end = follow_session_end(state);
  // So does a core the crash recovery gives up on, until the state goes.
  const CoreGivenUpFollowing core_given_up = follow_core_given_up(state);

  // Of the framework's plugins those that need no window, in the application's order: the
  // opener (links and the file manager), shell (links, and no program while its scope admits
  // none), os and share.
  const AppContext context = generate_app_context();
  auto plugins = std::make_shared<PluginRegistry>();
  plugins->add(make_opener_plugin(headless_system_effects(), {}));
  plugins->add(make_shell_plugin(headless_system_effects()));
  plugins->add(make_os_plugin());
  plugins->add(make_share_plugin());
  plugins->configure_all(context);

  // The bridge serves the embedded pages and decides calls as the window "main" does. Its own
  // origin (http://127.0.0.1:PORT) is the pages' origin; the port is known once it is bound,
  // before the first call can arrive.
  std::unique_ptr<BridgeServer> bridge_holder;
  auto access = access_list_check(app_access_list(), [&bridge_holder](std::string_view origin) {
    return bridge_holder->is_own_origin(origin);
  });
  bridge_holder = std::make_unique<BridgeServer>(dispatcher, app, table_web_assets(embedded_asset_table(), first_screen_layout_hook),
                                                 std::move(access), BridgeOptions{options.port, {}, plugins, page_response_headers(context.security)});
  BridgeServer& bridge = *bridge_holder;
  // The port is taken before anything else starts: a second client on a port in use says so
  // and ends, before it has touched the data folder the first one uses.
  if (!bridge.bind()) {
    const int error = errno;
    std::fprintf(stderr, "pelio: cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(options.port),
                 error == EADDRINUSE ? "the port is taken" : std::strerror(error));
    return 1;
  }
  // The desktop's setup sequence, less what needs a window (frame, tray, showing it): the same
  // daily, scrambled log files in the data folder's "logs" (nothing on standard output, which
  // carries the bridge's address), the country database opened in the background and the
  // network monitor that repairs the core after a network change.
  BridgeServer* running_bridge = nullptr;
  HeadlessHost host(app, [&running_bridge](int) {
    if (running_bridge != nullptr) running_bridge->stop();
  });
  setup_app(host, default_startup_services());

  if (build_settings::is_test_profile) {
    log_warn("pelio_lib", "Built with the test profile of build settings: not for release");
  }

  running_bridge = &bridge;
  if (!bridge.start()) {
    std::fprintf(stderr, "pelio: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(options.port));
    return 1;
  }
  std::printf("%s bridge listening on %s\nOpen %s?token=%s\n", std::string(build_settings::product_name).c_str(),
              bridge.url().c_str(), bridge.url().c_str(), bridge.token().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    wait_for_stop_signal();
    bridge.stop();
  });
  waiter.detach();
  bridge.wait();
  // As when the desktop client exits: clear the system proxy and stop the core it started.
  on_run_event(RunEvent::Exit, default_shutdown_steps());
  return 0;
}

}  // namespace pelio
