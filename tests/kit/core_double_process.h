#pragma once
// Starts the stand-in core (pelio-core-double) as a child process for a test, in a folder of
// its own: the test gives the configuration (and optionally the stand-in's script), the
// helper fills in a controller on 127.0.0.1 with a port of the system's choice when the
// configuration names none, reads the bound port back from the stand-in's output and waits
// until the controller answers.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/child_process.h"

namespace pelio::test {

class CoreDoubleProcess {
 public:
  enum class Wait {
    Answer,     // until GET /version gets any HTTP answer
    Listening,  // until the stand-in says its controller listens
    None,
  };

  struct Options {
    std::string program;  // path of pelio-core-double
    std::string config_yaml;
    std::optional<std::string> script_json;  // written as core-double.json beside the configuration
    Wait wait = Wait::Answer;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };

  static std::expected<CoreDoubleProcess, std::string> start(const Options& options);

  CoreDoubleProcess(CoreDoubleProcess&& other) noexcept;
  CoreDoubleProcess& operator=(CoreDoubleProcess&&) = delete;
  ~CoreDoubleProcess();

  ChildProcess& process() { return process_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config_path() const { return folder_ / "config.yaml"; }
  // 0 until the controller listens (as read from the stand-in's output).
  int controller_port();
  std::string base_url() { return "http://127.0.0.1:" + std::to_string(controller_port()); }
  // The port its mixed listener took (as read from its output); 0 when it has none.
  int mixed_port() const;

  std::string stdout_text() const { return read_text_file(folder_ / "stdout.txt"); }
  std::string stderr_text() const { return read_text_file(folder_ / "stderr.txt"); }
  // The journal's lines (JSON objects); empty without a script.
  std::vector<std::string> journal_lines() const;

 private:
  CoreDoubleProcess(std::filesystem::path folder, ChildProcess process)
      : folder_(std::move(folder)), process_(std::move(process)) {}
  std::filesystem::path folder_;
  ChildProcess process_;
};

}  // namespace pelio::test
