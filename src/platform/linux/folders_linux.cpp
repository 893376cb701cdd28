/*
 * Finds the user's data folder from the environment and the program's folder from /proc, and opens
 * folders through xdg-open. The environment lookups accept absolute paths only and otherwise
 * return nothing.
 */
#include "platform/folders.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pelio::platform {

std::optional<std::filesystem::path> user_data_folder() {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  // With HOME=/home/u and no usable XDG_DATA_HOME the result is /home/u/.local/share.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::filesystem::path> user_local_data_folder() { return user_data_folder(); }

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& folder) {
  const std::string program = "xdg-open";
  const std::string argument = folder.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  // The error number is the return value, not errno. Success means the opener was started, not
  // that it managed to show the folder.
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // Nobody waits for the opener; this thread only reaps it so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, and stopping then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace pelio::platform
