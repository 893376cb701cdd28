#include "kit/core_double_process.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <utility>

#include "kit/http_client.h"

namespace pelio::test {
namespace {

std::filesystem::path make_folder() {
  // mkdtemp replaces the X's in place, so the pattern must be writable and holds the real folder
  // name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "pelio-core-double-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::expected<CoreDoubleProcess, std::string> CoreDoubleProcess::start(const Options& options) {
  const auto folder = make_folder();
  if (folder.empty()) return std::unexpected("cannot create a temporary folder");
  std::string yaml = options.config_yaml;
  // Port 0 asks the system for a free port. The line goes in front and the given text follows
  // unchanged.
  if (yaml.find("external-controller:") == std::string::npos) yaml = "external-controller: 127.0.0.1:0\n" + yaml;
  if (!write_file(folder / "config.yaml", yaml)) return std::unexpected("cannot write the configuration");
  if (options.script_json && !write_file(folder / "core-double.json", *options.script_json)) {
    return std::unexpected("cannot write the script");
  }
  auto child = ChildProcess::spawn(ChildOptions{options.program,
                                                {"-d", folder.string(), "-f", (folder / "config.yaml").string()},
                                                folder / "stdout.txt",
                                                folder / "stderr.txt"});
  if (!child) return std::unexpected(child.error());
  CoreDoubleProcess core(folder, std::move(*child));
  if (options.wait == Wait::None) return core;
  // An exited child ends the wait too, so a crash at startup fails at once instead of using up the
  // timeout; the port check below tells the two endings apart.
  const bool listening = wait_until([&] { return core.controller_port() != 0 || !core.process_.running(); },
                                    options.timeout);
  if (!listening || core.controller_port() == 0) {
    return std::unexpected("the stand-in core did not open its controller; stderr: " + core.stderr_text());
  }
  if (options.wait == Wait::Answer) {
    const int port = core.controller_port();
    if (!wait_until([&] { return http_request(port, "GET", "/version").status != 0; }, options.timeout)) {
      return std::unexpected("the stand-in core's controller did not answer");
    }
  }
  return core;
}

// Emptying the source's folder marks it as moved from: its destructor then returns early and
// leaves the folder to the new owner.
CoreDoubleProcess::CoreDoubleProcess(CoreDoubleProcess&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), process_(std::move(other.process_)) {}

CoreDoubleProcess::~CoreDoubleProcess() {
  if (folder_.empty()) return;
  // Ends the child first so that it can no longer write into the folder being removed.
  process_.kill();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

int CoreDoubleProcess::controller_port() {
  // The greedy host part may itself contain colons: "[::1]:9090" still yields 9090.
  static const std::regex listening(R"(RESTful API listening at: [^"]*:(\d+))");
  std::smatch match;
  const std::string text = stdout_text();
  if (!std::regex_search(text, match, listening)) return 0;
  return std::stoi(match[1].str());
}

int CoreDoubleProcess::mixed_port() const {
  static const std::regex listening(R"(Mixed\(http\+socks\) proxy listening at: [^"]*:(\d+))");
  std::smatch match;
  const std::string text = stdout_text();
  if (!std::regex_search(text, match, listening)) return 0;
  return std::stoi(match[1].str());
}

std::vector<std::string> CoreDoubleProcess::journal_lines() const {
  std::vector<std::string> lines;
  // A missing journal fails the first getline, so the list stays empty.
  std::ifstream in(folder_ / "core-double-journal.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace pelio::test
