// The help pages' support commands: recent log lines, the diagnostic summary and the diagnostic
// archive.

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "lib/command.h"
#include "utils/file.h"

namespace pelio {
namespace {

CommandResult copy_recent_logs_command(const CommandCall& call) {
  // The default holds both when "maxLines" is missing and when it is null. The null test comes
  // before the conversion because get<std::uint64_t>() throws on a JSON null.
  std::uint64_t max_lines = default_recent_log_lines;
  if (auto it = call.args.find("maxLines"); it != call.args.end() && !it->is_null()) max_lines = it->get<std::uint64_t>();
  auto lines = copy_recent_logs(max_lines);
  if (!lines) return reject(lines.error());
  return Json(*lines);
}

CommandResult get_diagnostic_info_command(const CommandCall&) {
  auto info = get_diagnostic_info();
  if (!info) return reject_text(info.error());
  return *info;
}

CommandResult export_diagnostic_archive(const CommandCall& call) {
  // Two stages guard the options: the argument table asks for an object, and this conversion
  // checks its content. A failure here rejects the call under the name "options" before any
  // archive is built.
  auto options = diagnostic_export_options_from_json(call.args.at("options"));
  if (!options) return reject_args(call, "options", options.error());
  auto result = build_diagnostic_archive(*options);
  if (!result) return reject_text(result.error());
  return to_json(*result);
}

// Uses the same builder as export_diagnostic_archive, but with default-constructed options, and
// answers with the file's path alone instead of the whole result record.
CommandResult export_diagnostic_logs(const CommandCall&) {
  auto result = build_diagnostic_archive(DiagnosticExportOptions{});
  if (!result) return reject_text(result.error());
  return Json(path_to_text(result->file_path));
}

// `output` stays empty when "outputPath" is missing or null, which leaves the destination to
// decrypt_diagnostic_file. The reply is therefore the path that function returns, not the argument
// echoed back.
CommandResult decrypt_diagnostic_file_command(const CommandCall& call) {
  std::optional<std::filesystem::path> output;
  if (auto it = call.args.find("outputPath"); it != call.args.end() && !it->is_null()) output = it->get<std::string>();
  auto written = decrypt_diagnostic_file(call.args.at("filePath").get<std::string>(), call.args.at("password").get<std::string>(), output);
  if (!written) return reject_text(written.error());
  return Json(path_to_text(*written));
}

constexpr ArgSpec copy_recent_logs_args[] = {{"maxLines", ArgType::U64, true}};
constexpr ArgSpec export_archive_args[] = {{"options", ArgType::Object}};
// The third field marks an argument that may be left out. The handler reads the other two with
// at(), which throws on a missing key, so they must stay required here.
constexpr ArgSpec decrypt_args[] = {
    {"filePath", ArgType::String},
    {"password", ArgType::String},
    {"outputPath", ArgType::String, true},
};

constexpr CommandEntry entries[] = {
    {"copy_recent_logs", copy_recent_logs_command, copy_recent_logs_args},
    {"get_diagnostic_info", get_diagnostic_info_command},
    {"export_diagnostic_archive", export_diagnostic_archive, export_archive_args},
    {"export_diagnostic_logs", export_diagnostic_logs},
    {"decrypt_diagnostic_file", decrypt_diagnostic_file_command, decrypt_args},
};

}  // namespace
}  // namespace pelio

// The macro stands outside the namespace, so the table needs its qualified name; pelio::entries
// still reaches into the unnamed namespace.
PELIO_COMMAND_TABLE(system_diagnostics){pelio::entries};
