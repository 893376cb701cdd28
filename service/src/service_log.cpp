#include "service_log.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/file_access.h"
#include "platform/service_ipc.h"

namespace pelio::helper {
namespace {

using Clock = std::chrono::steady_clock;

// What one account has written in its current window.
struct AccountWindow {
  Clock::time_point start;
  std::size_t written = 0;
  std::size_t left_out = 0;
};

// Everything the writers share, under one lock: the path, the clock, the accounts' windows and
// the file itself (a line and a rotation never run side by side).
struct LogState {
  std::mutex mutex;
  std::filesystem::path path = platform::helper_service_log_path();
  std::function<Clock::time_point()> clock;
  std::map<std::uint32_t, AccountWindow> accounts;
};

LogState& state() {
  static LogState log;
  return log;
}

// The account the current thread writes for, if any.
thread_local std::optional<std::uint32_t> current_account;

std::filesystem::path numbered(const std::filesystem::path& path, std::size_t n) {
  auto name = path;
  name += "." + std::to_string(n);
  return name;
}

// The oldest file goes, every other moves up by one, and the next line begins a new file.
void rotate(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(numbered(path, service_log_kept_files), ec);
  for (std::size_t n = service_log_kept_files; n > 1; --n) {
    std::filesystem::rename(numbered(path, n - 1), numbered(path, n), ec);
  }
  std::filesystem::rename(path, numbered(path, 1), ec);
  // A file that cannot be moved away is emptied by deleting it, so the cap holds either way.
  if (ec) std::filesystem::remove(path, ec);
}

// Appends under the lock; a file already full (its rotation failed) takes nothing more.
void append_locked(const std::filesystem::path& path, const std::string& line) {
  const auto size = platform::append_to_file(path, line, service_log_file_bytes + 4 * service_log_message_bytes + 64);
  if (size && *size >= service_log_file_bytes) rotate(path);
}

// The account's window: false when the line is to be left out. A line that opens a new window
// after lines were left out is preceded by their count.
bool admit_account_line(LogState& log, std::uint32_t uid, std::chrono::system_clock::time_point wall) {
  const auto now = log.clock ? log.clock() : Clock::now();
  auto& window = log.accounts[uid];
  if (window.written == 0 && window.left_out == 0) window.start = now;
  if (now - window.start >= service_log_account_window) {
    if (window.left_out > 0) {
      append_locked(log.path, format_log_line("[IPC] ",
                                              std::to_string(window.left_out) + " lines for uid=" + std::to_string(uid) +
                                                  " were not logged (more than " +
                                                  std::to_string(service_log_account_lines) + " a minute)",
                                              wall));
    }
    window = AccountWindow{now, 0, 0};
  }
  if (window.written >= service_log_account_lines) {
    ++window.left_out;
    return false;
  }
  ++window.written;
  return true;
}

void write_line(std::string_view tag, std::string_view message) {
  const auto wall = std::chrono::system_clock::now();
  auto& log = state();
  std::lock_guard lock(log.mutex);
  // Root may write anything to the disk anyway; its lines are never left out.
  if (current_account && *current_account != 0 && !admit_account_line(log, *current_account, wall)) return;
  append_locked(log.path, format_log_line(tag, message, wall));
}

// The length of `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return end;
}

}  // namespace

void set_service_log_path(std::filesystem::path path) {
  auto& log = state();
  std::lock_guard lock(log.mutex);
  log.path = std::move(path);
  // The counts keep one file from floods; another file starts without them.
  log.accounts.clear();
}

std::filesystem::path service_log_path() {
  auto& log = state();
  std::lock_guard lock(log.mutex);
  return log.path;
}

void set_service_log_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  auto& log = state();
  std::lock_guard lock(log.mutex);
  log.clock = std::move(clock);
  log.accounts.clear();
}

AccountLogScope::AccountLogScope(std::uint32_t uid)
    : had_previous_(current_account.has_value()), previous_(current_account.value_or(0)) {
  current_account = uid;
}

AccountLogScope::~AccountLogScope() {
  if (had_previous_) {
    current_account = previous_;
  } else {
    current_account.reset();
  }
}

std::string format_log_line(std::string_view tag, std::string_view message, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = "[" + std::to_string(seconds < 0 ? 0 : seconds) + "] ";
  line += tag;
  const std::size_t kept = cut_at_character(message, service_log_message_bytes);
  // Paths and the core's output are the clients' to choose: a line feed or an escape in them
  // must not begin a line of its own or act on a terminal, so control characters are shown.
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : message.substr(0, kept)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      line += "\\x";
      line += hex[byte >> 4];
      line += hex[byte & 0xF];
    } else {
      line += c;
    }
  }
  if (kept < message.size()) line += " [cut, " + std::to_string(message.size()) + " bytes]";
  line += '\n';
  return line;
}

void log_service_line(std::string_view message) { write_line("", message); }
void log_ipc_line(std::string_view message) { write_line("[IPC] ", message); }
void log_core_line(std::string_view message) { write_line("[CORE] ", message); }

}  // namespace pelio::helper
