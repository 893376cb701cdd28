/*
 * Turns an optional JSON file beside the configuration into a Script and looks up fixed answers in
 * it. Loading sets the default paths, returns early when there is no file, then overlays the keys
 * it finds; JSON errors come back as error text, not as exceptions. Lookup scans the loaded
 * responses in file order.
 */
#include "script.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace pelio::core_double {

// The first match wins, so an entry without a method hides a later GET entry for the same path.
// The pointer refers into responses and dangles once that vector reallocates or the Script is
// destroyed.
const FixedResponse* Script::match(const std::string& method, const std::string& raw_path) const {
  for (const auto& response : responses) {
    if (response.method && *response.method != method) continue;
    if (response.path == raw_path) return &response;
  }
  return nullptr;
}

std::expected<Script, std::string> load_script(const std::string& config_file) {
  namespace fs = std::filesystem;
  // A bare name such as config.yaml has an empty parent path; making it absolute first yields the
  // working directory.
  const fs::path folder = fs::absolute(fs::path(config_file)).parent_path();
  const fs::path file = folder / "core-double.json";
  Script script;
  script.journal_path = (folder / "core-double-journal.jsonl").string();
  script.descendants_path = (folder / "core-double-descendants.txt").string();
  std::error_code error;
  if (!fs::exists(file, error)) return script;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open also ends up here, because it leaves the stream in a failed state.
  if (!in) return std::unexpected("cannot read " + file.string());
  try {
    const auto root = nlohmann::json::parse(text.str());
    if (!root.is_object()) return std::unexpected(file.string() + ": expected a JSON object");
    script.present = true;
    script.start_delay_ms = root.value("start_delay_ms", 0);
    script.delay_test_ms = root.value("delay_test_ms", 0);
    script.listen = root.value("listen", true);
    // Optional, so that an exit code of 0 stays distinct from no exit code.
    if (root.contains("exit_code")) script.exit_code = root.at("exit_code").get<int>();
    script.exit_after_ms = root.value("exit_after_ms", 0);
    script.hang = root.value("hang", false);
    // Taken as given: a relative path here is not joined to the configuration's folder.
    if (root.contains("journal")) script.journal_path = root.at("journal").get<std::string>();
    if (root.contains("stdout")) script.stdout_lines = root.at("stdout").get<std::vector<std::string>>();
    if (root.contains("stderr")) script.stderr_lines = root.at("stderr").get<std::vector<std::string>>();
    if (root.contains("descendants")) {
      const auto& descendants = root.at("descendants");
      script.running_descendants = descendants.value("running", 0);
      script.ended_descendants = descendants.value("ended", 0);
    }
    for (const auto& item : root.value("responses", nlohmann::json::array())) {
      FixedResponse response;
      if (item.contains("method")) response.method = item.at("method").get<std::string>();
      // The one required key of a response; at() throws when it is missing, which fails the whole
      // load.
      response.path = item.at("path").get<std::string>();
      response.status = item.value("status", 200);
      response.body = item.value("body", std::string{});
      response.content_type = item.value("content_type", std::string("application/json"));
      response.delay_ms = item.value("delay_ms", 0);
      response.hang = item.value("hang", false);
      script.responses.push_back(std::move(response));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(file.string() + ": " + e.what());
  }
  return script;
}

}  // namespace pelio::core_double
