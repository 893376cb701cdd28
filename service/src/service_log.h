#pragma once
// The helper service's log: one text file, one line per event, written by three writers (the
// service's life cycle, the socket server, the proxy core). A line is "[" + Unix seconds + "] ",
// the writer's tag, the message and a line feed. The file is opened, appended to with one
// write and closed for every line, under one lock of the process, so lines of different threads
// never mix and a deleted file is created anew; nothing ever fails because of it.
//
// Every account may talk to the service, so the log must not become a way to fill the disk or
// to wipe what others left in it:
// - a message is cut at service_log_message_bytes;
// - the lines written on behalf of one account other than root (AccountLogScope: its requests,
//   what its core prints) are limited to service_log_account_lines per
//   service_log_account_window; what is left out is counted, and the count is written as one
//   line when that account's next line is;
// - they go to a file of that account's own beside the service's (service_account_log_path),
//   so no account's lines can push out the service's own lines, root's or another account's;
// - at service_log_file_bytes the service's file is renamed to ".1" (".1" to ".2", and so on)
//   and a new one begun; service_log_kept_files older files are kept, the oldest is deleted. An
//   account's file does the same at service_log_account_file_bytes, keeping one older file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pelio::helper {

inline constexpr std::size_t service_log_message_bytes = 4096;
inline constexpr std::uint64_t service_log_file_bytes = 2u << 20;
inline constexpr std::size_t service_log_kept_files = 4;
inline constexpr std::size_t service_log_account_lines = 200;
inline constexpr std::chrono::seconds service_log_account_window{60};
inline constexpr std::uint64_t service_log_account_file_bytes = 1u << 20;
// The most the service's files together ever hold: each file stops growing with the line that
// takes it past service_log_file_bytes.
inline constexpr std::uint64_t service_log_folder_bytes =
    (service_log_kept_files + 1) * (service_log_file_bytes + 4 * service_log_message_bytes + 64);
// The most one account's files together ever hold.
inline constexpr std::uint64_t service_log_account_bytes =
    2 * (service_log_account_file_bytes + 4 * service_log_message_bytes + 64);

// Where the writers append; the service's fixed log path until a test points it elsewhere.
void set_service_log_path(std::filesystem::path path);
std::filesystem::path service_log_path();
// The file of the lines written on behalf of the account `uid`: "pelio-service.log" becomes
// "pelio-service-<uid>.log" beside it.
std::filesystem::path service_account_log_path(const std::filesystem::path& log_path, std::uint32_t uid);

// The clock the per-account limits are counted on; a test may set its own (empty: the steady
// clock).
void set_service_log_clock(std::function<std::chrono::steady_clock::time_point()> clock);

// While one lives, the lines its thread writes count against the account `uid`.
class AccountLogScope {
 public:
  explicit AccountLogScope(std::uint32_t uid);
  ~AccountLogScope();
  AccountLogScope(const AccountLogScope&) = delete;
  AccountLogScope& operator=(const AccountLogScope&) = delete;

 private:
  bool had_previous_;
  std::uint32_t previous_;
};

// One line; `tag` is "", "[IPC] " or "[CORE] ". A clock before 1970 writes 0. A message longer
// than service_log_message_bytes is cut (at a character's start) and marked with its full size;
// control characters but the tab are written as "\xHH", so no message can make a line of its own,
// and the characters that break or reorder a line where it is shown (C1 controls such as NEL,
// the line and paragraph separators, the bidirectional controls) as "\uHHHH".
std::string format_log_line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point now);

void log_service_line(std::string_view message);
void log_ipc_line(std::string_view message);
void log_core_line(std::string_view message);

}  // namespace pelio::helper
