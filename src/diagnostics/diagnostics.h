#pragma once
// What the help pages hand to support: the last lines of the newest log file, a summary of the
// machine and the proxy state, and the diagnostic archive (recent log files, a redacted copy of
// the settings, the summary), optionally in a password-scrambled text form.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/app_error.h"
#include "utils/clock.h"

namespace pelio {

// Where the summary's parts come from. The operating-system integration and the core manager
// install their own gatherers at start-up; until then the defaults report what this library can
// see by itself.
struct CoreSummary {
  std::optional<std::string> version;  // while the core runs
  std::optional<std::uint64_t> uptime;  // whole seconds since the core's start
};
struct DiagnosticSources {
  // {"os","osVersion","arch","hostname"}
  std::function<TextResult<nlohmann::ordered_json>()> system_info;
  // {"systemProxyEnabled","tunEnabled","mixedPort","httpPort","socksPort","allowLan"}
  std::function<TextResult<nlohmann::ordered_json>()> proxy_status;
  std::function<CoreSummary()> core_status;
};
// The process-wide gatherers; replace members at start-up, before any command runs, to plug in
// the real ones.
DiagnosticSources& diagnostic_sources();
// The defaults: the system from this build's own knowledge, the proxy status with every value at
// its documented fallback, and no core.
DiagnosticSources default_diagnostic_sources();

// ---- Recent log lines ----

inline constexpr std::uint64_t default_recent_log_lines = 200;

// The last `max_lines` lines of `text` (line ends "\n" or "\r\n"), joined with "\n", without a
// final line feed.
std::string last_lines(std::string_view text, std::uint64_t max_lines);

// The last lines of the newest daily log file ("<product>.*.log" in the log folder), as stored.
// E3003 on every failure.
Result<std::string> copy_recent_logs(std::uint64_t max_lines);

// ---- Summary ----

// {"system","proxyStatus","appVersion","coreVersion","uptime"}; a gatherer's failure text unchanged.
TextResult<nlohmann::ordered_json> get_diagnostic_info();

// ---- Archive ----

struct DiagnosticExportOptions {
  bool include_logs = true;
  bool include_config = true;
  bool include_system_info = true;
  std::uint32_t log_days = 7;
  std::optional<std::string> password;
};
// Reads the "options" argument: every key optional, a present key of its own type only
// (password may be null), unknown keys ignored. The error names the key and what it takes.
TextResult<DiagnosticExportOptions> diagnostic_export_options_from_json(const nlohmann::ordered_json& value);

struct DiagnosticExportResult {
  std::filesystem::path file_path;
  std::uint64_t file_size = 0;
  bool encrypted = false;
  std::uint64_t file_count = 0;
  std::int64_t timestamp = 0;
};
// {"filePath","fileSize","encrypted","fileCount","timestamp"}
nlohmann::ordered_json to_json(const DiagnosticExportResult& result);

// The folder the archives are written to: the temporary folder joined with
// "<product>-diagnostic" and, where the temporary folder is shared, the user's id.
std::filesystem::path diagnostic_work_folder();

// Writes a new archive to the work folder (never replacing an earlier one: a second export in
// the same second gets "-2", "-3" ... before the extension). The failure is an AppError's text.
TextResult<DiagnosticExportResult> build_diagnostic_archive(const DiagnosticExportOptions& options,
                                                            const Clock& clock = system_clock_source());

// The settings' JSON text without the keys that carry secrets ("token", "auth_data", "password",
// "api_key", "secret" at the top level) and with every subscription's "url" replaced by
// "[REDACTED]"; sorted keys, two-space indentation. Text that is not JSON comes back unchanged.
std::string redact_sensitive_fields(std::string_view text);

// The scrambled text form: "PELIO-ENC-V1", a line feed, Base64 of the bytes XOR the password.
// The output file is created new (an existing file or link at its place is an error).
TextResult<void> encrypt_diagnostic_file(const std::filesystem::path& input, const std::filesystem::path& output,
                                         std::string_view password);

// The largest encrypted archive decrypt_diagnostic_file reads: a page names the file, and
// the whole file is held in memory.
inline constexpr std::uintmax_t diagnostic_archive_read_limit = 256ull * 1024 * 1024;

// The reverse; the output (default: beside the input, named like the plain archive) is replaced.
// A password that does not give back a ZIP archive is refused and nothing is written.
TextResult<std::filesystem::path> decrypt_diagnostic_file(const std::filesystem::path& input, std::string_view password,
                                                          const std::optional<std::filesystem::path>& output);

}  // namespace pelio
