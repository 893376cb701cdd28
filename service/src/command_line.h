#pragma once
// The service program's command line. The first argument alone decides, compared exactly:
// "install", "uninstall", "status", none (or empty) or "run" to become the service, "--help" or
// "-h" prints the usage. Anything else prints the usage too: on Windows as the answer (exit code
// 0), on Linux as a misuse (on standard error after "Error: Unknown command: " + the word, exit
// code 2). Exit code 0 on success; on failure "Error: " + the message on standard error and exit
// code 1.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "platform/service_manager.h"
#include "utils/app_error.h"

namespace pelio::helper {

struct CommandLineContext {
  platform::ServiceManager& manager;
  std::ostream& out;
  std::ostream& err;
  // The program's own full path, registered by "install".
  std::function<TextResult<std::filesystem::path>()> current_executable;
  // Refuses (with the reason) a program "install" must not register: one that an account other
  // than root could replace before the service manager starts it with full rights.
  std::function<TextResult<void>(const std::filesystem::path&)> check_program;
  // The pause between the stop control and the delete of "uninstall".
  std::function<void(std::chrono::milliseconds)> sleep;
  // Becomes the service (hands `service_main` to the dispatcher).
  std::function<void()> service_main;
};

// `args` are the arguments after the program name. Returns the exit code.
int run_command_line(std::span<const std::string> args, const CommandLineContext& context);

// The usage text, every line ended by a line feed.
std::string usage_text();

}  // namespace pelio::helper
