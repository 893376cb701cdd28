// pelio-service: the helper service that runs the proxy core with full system rights for TUN
// mode, on request of the signed-in user's client over a local socket.

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "core_process.h"
#include "ipc/ipc_server.h"
#include "platform/file_access.h"
#include "platform/service_ipc.h"
#include "platform/service_manager.h"
#include "platform/standard_streams.h"
#include "service_main.h"
#include "utils/io_error.h"

int main(int argc, char** argv) {
  using namespace pelio;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  // Every message ends with one line feed, on every system.
  platform::use_binary_standard_streams();

  auto manager = platform::make_system_service_manager();
  const auto executable = platform::current_executable_path();
  // The one core slot of the process; a core runs only from the program's own folder.
  helper::CoreProcessSlot core(executable ? executable->parent_path() : std::filesystem::path{},
                               platform::helper_service_runtime_folder());

  const helper::CommandLineContext context{
      *manager,
      std::cout,
      std::cerr,
      []() -> TextResult<std::filesystem::path> {
        auto path = platform::current_executable_path();
        if (!path) return std::unexpected(io_error_text(path.error()));
        return *path;
      },
      [](const std::filesystem::path& program) -> TextResult<void> {
        if (auto checked = platform::check_service_program(program); !checked) {
          return std::unexpected(checked.error().at.string() + " (" + checked.error().error.message() + ")");
        }
        return {};
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [&] { helper::service_main(helper::ServiceContext{*manager, core, helper::default_ipc_server_options()}); },
  };
  return helper::run_command_line(args, context);
}
