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
void rotate(const std::filesystem::path& path, std::size_t kept) {
  std::error_code ec;
  std::filesystem::remove(numbered(path, kept), ec);
  for (std::size_t n = kept; n > 1; --n) {
    std::filesystem::rename(numbered(path, n - 1), numbered(path, n), ec);
  }
  std::filesystem::rename(path, numbered(path, 1), ec);
  // A file that cannot be moved away is emptied by deleting it, so the cap holds either way.
  if (ec) std::filesystem::remove(path, ec);
}

// Where a line goes and how large that file grows before it is rotated.
struct LogTarget {
  std::filesystem::path path;
  std::uint64_t file_bytes = service_log_file_bytes;
  std::size_t kept = service_log_kept_files;
};

LogTarget service_target(const LogState& log) { return {log.path}; }

LogTarget account_target(const LogState& log, std::uint32_t uid) {
  return {service_account_log_path(log.path, uid), service_log_account_file_bytes, 1};
}

// Appends under the lock; a file already full (its rotation failed) takes nothing more.
void append_locked(const LogTarget& target, const std::string& line) {
  const auto size = platform::append_to_file(target.path, line, target.file_bytes + 4 * service_log_message_bytes + 64);
  if (size && *size >= target.file_bytes) rotate(target.path, target.kept);
}

// The account's window: false when the line is to be left out. A line that opens a new window
// after lines were left out is preceded by their count.
bool admit_account_line(LogState& log, std::uint32_t uid, std::chrono::system_clock::time_point wall) {
  const auto now = log.clock ? log.clock() : Clock::now();
  auto& window = log.accounts[uid];
  if (window.written == 0 && window.left_out == 0) window.start = now;
  if (now - window.start >= service_log_account_window) {
    if (window.left_out > 0) {
      append_locked(account_target(log, uid), format_log_line("[IPC] ",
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
  if (current_account && *current_account != 0) {
    if (!admit_account_line(log, *current_account, wall)) return;
    append_locked(account_target(log, *current_account), format_log_line(tag, message, wall));
    return;
  }
  append_locked(service_target(log), format_log_line(tag, message, wall));
}

// The code point at the start of `text` when it is one that a viewer of the log would take as
// the end of a line (NEL and the other C1 controls, U+2028, U+2029) or that reorders what
// follows on the line (the bidirectional controls): written escaped, never as it is.
std::optional<std::uint32_t> line_breaking_character(std::string_view text) {
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return at(1);  // U+0080-009F
  if (at(0) == 0xD8 && at(1) == 0x9C) return 0x061C;                  // Arabic letter mark
  if (at(0) == 0xE2 && (at(1) == 0x80 || at(1) == 0x81) && at(2) >= 0x80 && at(2) <= 0xBF) {
    const std::uint32_t code = 0x2000U | (static_cast<std::uint32_t>(at(1) & 0x3FU) << 6) | (at(2) & 0x3FU);
    const bool marks = code == 0x200E || code == 0x200F;
    const bool separators = code == 0x2028 || code == 0x2029;
    const bool embeddings = code >= 0x202A && code <= 0x202E;
    const bool isolates = code >= 0x2066 && code <= 0x2069;
    if (marks || separators || embeddings || isolates) return code;
  }
  return std::nullopt;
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

std::filesystem::path service_account_log_path(const std::filesystem::path& log_path, std::uint32_t uid) {
  auto name = log_path.stem();
  name += "-" + std::to_string(uid);
  name += log_path.extension();
  return log_path.parent_path() / name;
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
  const std::string_view shown = message.substr(0, kept);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      line += "\\x";
      line += hex[byte >> 4];
      line += hex[byte & 0xF];
      continue;
    }
    if (const auto code = line_breaking_character(shown.substr(i))) {
      line += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) line += hex[(*code >> shift) & 0xF];
      i += *code < 0x800 ? 1 : 2;
      continue;
    }
    line += shown[i];
  }
  if (kept < message.size()) line += " [cut, " + std::to_string(message.size()) + " bytes]";
  line += '\n';
  return line;
}

void log_service_line(std::string_view message) { write_line("", message); }
void log_ipc_line(std::string_view message) { write_line("[IPC] ", message); }
void log_core_line(std::string_view message) { write_line("[CORE] ", message); }

}  // namespace pelio::helper
