/*
 * Formats log lines and writes them to the process's standard streams. A line is built in full
 * first, with a local timestamp and escaped message for standard output or the bare message for
 * standard error. It is then written and flushed under one mutex shared by both streams, so lines
 * from different threads do not mix.
 */
#include "output.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace pelio::core_double {
namespace {
std::mutex output_mutex;

// Keeps a message inside its quotes and on one line: a quote or backslash gains a backslash in
// front, and a newline becomes a space.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}
}  // namespace

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The part below one second, zero-padded to nine digits when printed: 5 ms gives .005000000.
  const long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09ld", nanos);
  std::string text = std::string(head) + fraction;
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char zone[48];
  // The sign is printed separately, so the split uses the magnitude: -12600 seconds gives 3 hours
  // and 1800 / 60 = 30 minutes, hence -03:30.
  const long abs_offset = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
  return text + zone;
}

void out_line(std::string_view level, std::string_view message) {
  const std::string line = "time=\"" + rfc3339_now() + "\" level=" + std::string(level) + " msg=\"" + escape(message) + "\"\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void err_line(std::string_view message) {
  const std::string line = std::string(message) + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelio::core_double
