#pragma once
// Runs a program as a real child process for a test: its output goes to files the test can
// read, it can be waited for with a deadline, and it is killed and reaped at the latest when
// the ChildProcess goes away.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelio::test {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path stdout_path;  // empty: discarded
  std::filesystem::path stderr_path;  // empty: discarded
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // True until the child has exited (an exited child is reaped here).
  bool running();
  // The exit code once the child ends within `timeout` (128 + the signal for a killed child).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGKILL and reap; nothing when it already ended.
  void kill();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  bool reap(bool block);
  int pid_ = -1;
  std::optional<int> exit_code_;
};

// Calls `ready` every `interval` until it returns true; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago, below the system's range of source ports.
int free_loopback_port();

// The whole file, or empty text when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// Writes `n` in decimal into `out` (room for 21 bytes) with the closing zero, calling nothing and
// allocating nothing: for a child of a process with threads, between its fork and its exec.
inline void write_decimal(unsigned long long n, char* out) {
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (int i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  out[count] = 0;
}

}  // namespace pelio::test
