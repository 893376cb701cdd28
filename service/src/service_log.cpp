#include "service_log.h"

#include <mutex>

#include "platform/file_access.h"
#include "platform/service_ipc.h"

namespace pelio::helper {
namespace {

std::mutex& path_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& configured_path() {
  static std::filesystem::path path = platform::helper_service_log_path();
  return path;
}

void write_line(std::string_view tag, std::string_view message) {
  platform::append_to_file(service_log_path(), format_log_line(tag, message, std::chrono::system_clock::now()));
}

}  // namespace

void set_service_log_path(std::filesystem::path path) {
  std::lock_guard lock(path_mutex());
  configured_path() = std::move(path);
}

std::filesystem::path service_log_path() {
  std::lock_guard lock(path_mutex());
  return configured_path();
}

std::string format_log_line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = "[" + std::to_string(seconds < 0 ? 0 : seconds) + "] ";
  line += tag;
  line += message;
  line += '\n';
  return line;
}

void log_service_line(std::string_view message) { write_line("", message); }
void log_ipc_line(std::string_view message) { write_line("[IPC] ", message); }
void log_core_line(std::string_view message) { write_line("[CORE] ", message); }

}  // namespace pelio::helper
