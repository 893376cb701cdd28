#pragma once
// What a test can make the stand-in do, read from "core-double.json" in the folder of the
// configuration file (absent: behave normally, write no journal). Keys, all optional:
//   "start_delay_ms": N      wait N ms before the controller listens
//   "listen": false          never open the controller
//   "exit_code": C           exit with code C ...
//   "exit_after_ms": N       ... N ms after start (0: right after the start-up lines)
//   "hang": true             accept controller requests and never answer any
//   "responses": [{"method": "GET", "path": "/version", "status": 401, "body": "...",
//                  "content_type": "application/json", "delay_ms": 0, "hang": false}]
//                            fixed answers, matched on method (when given) and the raw path
//                            (the target without its query); checked before the secret
//   "delay_test_ms": N       every delay test that reaches its node takes N ms more (as reaching
//                            the test address through the node would), and says so
//   "journal": "path"        where the journal goes (default: core-double-journal.jsonl
//                            beside the configuration)
//   "stdout": [...], "stderr": [...]   extra lines written at start
//   "descendants": {"running": N, "ended": M}
//                            before the controller listens, leaves N processes that run on,
//                            each in a session of its own behind a double fork (their ids go
//                            to core-double-descendants.txt beside the configuration), and M
//                            that end at once: double-forked orphans and, every other one,
//                            clones made children of the stand-in's own parent (CLONE_PARENT)

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelio::core_double {

struct FixedResponse {
  std::optional<std::string> method;
  std::string path;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool hang = false;
};

struct Script {
  bool present = false;
  int start_delay_ms = 0;
  bool listen = true;
  std::optional<int> exit_code;
  int exit_after_ms = 0;
  bool hang = false;
  int delay_test_ms = 0;
  std::vector<FixedResponse> responses;
  std::string journal_path;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  int running_descendants = 0;
  int ended_descendants = 0;
  std::string descendants_path;

  // The fixed answer for a request, if one matches.
  const FixedResponse* match(const std::string& method, const std::string& raw_path) const;
};

// Reads the script beside `config_file`; an unreadable or malformed script is an error.
std::expected<Script, std::string> load_script(const std::string& config_file);

}  // namespace pelio::core_double
