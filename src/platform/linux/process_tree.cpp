#include "platform/linux/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace pelio::platform::tree {
namespace {

// Decimal digits at `at` (up to `end`) into `value`; the first byte past them, or nullptr when
// there are none or the number does not fit.
const char* parse_number(const char* at, const char* end, pid_t& value) {
  long long n = 0;
  const char* start = at;
  while (at < end && *at >= '0' && *at <= '9') {
    n = n * 10 + (*at - '0');
    if (n > 0x7FFFFFFF) return nullptr;
    ++at;
  }
  if (at == start) return nullptr;
  value = static_cast<pid_t>(n);
  return at;
}

// "/proc/" and the number, into `out` (32 bytes at least).
void proc_path(pid_t pid, const char* leaf, char* out) {
  char digits[16];
  int n = 0;
  unsigned value = static_cast<unsigned>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* at = out;
  for (const char* p = "/proc/"; *p != 0; ++p) *at++ = *p;
  while (n > 0) *at++ = digits[--n];
  for (const char* p = leaf; *p != 0; ++p) *at++ = *p;
  *at = 0;
}

}  // namespace

bool read_facts(pid_t pid, ProcessFacts& facts) {
  char path[40];
  proc_path(pid, "/stat", path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  // The command may hold any byte, ")" too: the last one closes it.
  const char* end = buffer + n;
  const char* close = nullptr;
  for (const char* p = buffer; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || end - close < 4) return false;
  facts.state = close[2];
  pid_t group = 0;
  const char* at = parse_number(close + 4, end, facts.parent);  // past ") S "
  if (at == nullptr || at >= end) return false;
  at = parse_number(at + 1, end, group);
  if (at == nullptr || at >= end) return false;
  return parse_number(at + 1, end, facts.session) != nullptr;
}

bool each_process(void (*visit)(pid_t, const ProcessFacts&, void*), void* context) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  // Read with the system call itself: readdir allocates.
  alignas(8) char buffer[16384];
  bool read = true;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read = n == 0;
      break;
    }
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      const char* name_end = name;
      while (*name_end != 0) ++name_end;
      pid_t pid = 0;
      if (parse_number(name, name_end, pid) != name_end || pid <= 0) continue;
      ProcessFacts facts;
      if (read_facts(pid, facts)) visit(pid, facts, context);
    }
  }
  ::close(proc);
  return read;
}

}  // namespace pelio::platform::tree
