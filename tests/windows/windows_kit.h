#pragma once
// Shared pieces of the Windows tests: a one-request client of a named pipe, running a program
// to its end with both output streams, temporary folders and polling with a deadline.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelio::test {

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Opens the pipe (retrying while it is missing or busy, up to `timeout`), writes `request`
// (unless empty) and reads until the server disconnects. Nothing when no connection was made.
std::optional<std::string> pipe_request(const std::wstring& pipe, const std::string& request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (quoted by the platform layer's rules) to its end.
ProgramResult run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

// A new folder under the system's temporary folder whose name holds a space; removed with
// everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the process `pid` still runs.
bool process_running(DWORD pid);

}  // namespace pelio::test
