#pragma once
// The helper service's log: one text file, one line per event, written by three writers (the
// service's life cycle, the socket server, the proxy core). A line is "[" + Unix seconds + "] ",
// the writer's tag, the message and a line feed. The file is opened, appended to with one
// write and closed for every line, so lines of different threads never mix and a deleted file
// is created anew; nothing ever fails because of it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelio::helper {

// Where the writers append; the service's fixed log path until a test points it elsewhere.
void set_service_log_path(std::filesystem::path path);
std::filesystem::path service_log_path();

// One line; `tag` is "", "[IPC] " or "[CORE] ". A clock before 1970 writes 0.
std::string format_log_line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point now);

void log_service_line(std::string_view message);
void log_ipc_line(std::string_view message);
void log_core_line(std::string_view message);

}  // namespace pelio::helper
