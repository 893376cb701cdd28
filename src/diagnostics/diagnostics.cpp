/*
 * Gathers support data in three ways: the tail of the newest log, a JSON summary, and an archive
 * that bundles logs, settings and summary. The summary and the archive both draw on the
 * process-wide gatherers and share one record builder. An export claims a file name first,
 * collects its entries in memory through ZipImage, writes the finished image into the claimed file
 * and, given a password, turns that file into the scrambled text form. Decryption runs the same
 * steps backwards and checks the result as an archive before it writes anything.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "config/settings/settings_json.h"
#include "config/settings/settings_manager.h"
#include "pelio/build_settings.h"
#include "platform/os_info.h"
#include "platform/private_folder.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/json_text.h"
#include "utils/private_file.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace pelio {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Wraps a plain text as an AppError and returns that error's text form, so the archive functions
// report failures in one shape. Gatherer failures do not pass through here; they are handed on as
// they are.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(AppError::message(std::move(text)).into_error_text()); }

// ---- Gatherers ----

TextResult<OJson> default_system_info() {
  const std::string_view os = platform::platform_name();
  OJson info = OJson::object();
  info["os"] = os;
  info["osVersion"] = os == "windows" ? "Windows" : "Linux";
  info["arch"] = PELIO_TARGET_ARCH;
  std::string hostname = "unknown";
  // The name goes into JSON text, which must be UTF-8, so an unset variable or one with other
  // bytes leaves "unknown" in place.
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && check_utf8(name)) hostname = name;
  info["hostname"] = hostname;
  return info;
}

// Queries nothing: both switches and LAN access read false, and all three ports read 7890, until
// another gatherer is installed.
TextResult<OJson> default_proxy_status() {
  constexpr std::uint16_t fallback_port = 7890;
  OJson status = OJson::object();
  status["systemProxyEnabled"] = false;
  status["tunEnabled"] = false;
  status["mixedPort"] = fallback_port;
  status["httpPort"] = fallback_port;
  status["socksPort"] = fallback_port;
  status["allowLan"] = false;
  return status;
}

// Shared by the live summary and the export, so both have the same keys in the same order. A
// missing version or uptime becomes JSON null, not an absent key.
OJson diagnostic_record(OJson system, OJson proxy_status, const CoreSummary& core) {
  OJson info = OJson::object();
  info["system"] = std::move(system);
  info["proxyStatus"] = std::move(proxy_status);
  info["appVersion"] = build_settings::app_version;
  info["coreVersion"] = core.version ? OJson(*core.version) : OJson(nullptr);
  info["uptime"] = core.uptime ? OJson(*core.uptime) : OJson(nullptr);
  return info;
}

// ---- Files ----

struct FileCloser {
  // Drops the result of fclose, which suits a file abandoned on an early return. Where the result
  // matters, write_and_close takes the pointer out of the owner first.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A new file, never an existing one: "x" makes the open fail on any file or link at the place,
// so nothing another user planted in the folder is written through.
std::expected<FilePtr, int> create_new_file(const fs::path& path) {
  // The C standard does not require fopen to set errno, so it is cleared first and EIO stands in
  // if it is still 0. Callers get the number itself because the export must tell EEXIST, try the
  // next name, from other failures.
  errno = 0;
  std::FILE* file = std::fopen(path.string().c_str(), "wbx");
  if (file == nullptr) return std::unexpected(errno != 0 ? errno : EIO);
  return FilePtr(file);
}

// Takes ownership of the file and closes it on success and on failure alike. Data can sit in the
// stream's buffer until the close, so a full disk may show up only there; both results are
// therefore checked.
TextResult<void> write_and_close(FilePtr file, std::string_view bytes) {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // Saved before fclose, which may overwrite errno; the message then names the write's error if
  // the write failed, otherwise the close's.
  const int write_error = errno;
  // release() hands the pointer over, so the deleter does not close the same file a second time.
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) return std::unexpected(io_error_text(written ? errno : write_error));
  return {};
}

// Looks at the link itself, not its target, so a dangling link counts as present. A status that
// cannot be determined, for example for lack of permission, also counts as present, and the caller
// moves on to another name.
bool exists_or_link(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

// The same operation scrambles and unscrambles.
std::string xor_with_password(std::string_view bytes, std::string_view password) {
  std::string out(bytes);
  // The password repeats over the bytes: with three characters, byte 4 uses character 4 % 3 = 1.
  // Applying it twice restores the input, as 0x50 ^ 0x61 = 0x31 and 0x31 ^ 0x61 = 0x50. The
  // password must not be empty, since the remainder would divide by zero; the callers check that
  // beforehand.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ password[i % password.size()]);
  return out;
}

// Written by encryption and required by decryption, so changing it makes files exported earlier
// unreadable.
constexpr std::string_view encrypted_header = "PELIO-ENC-V1\n";
constexpr std::string_view empty_password_text = "Password must not be empty";
// The end-of-central-directory record of an archive without entries; libzip writes no file at all
// for one.
constexpr std::string_view empty_zip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// ---- ZIP writing ----

// Entries collected in memory and written as one ZIP image: Deflate level 6, every entry dated
// 1980-01-01 00:00:00 (libzip takes local time and converts it back to the DOS date).
class ZipImage {
 public:
  // Opens an archive on a growing memory buffer instead of a file. If a step fails, archive_ stays
  // null and add() refuses each entry. A failed zip_open_from_source leaves the source with the
  // caller, hence the explicit free.
  ZipImage() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_ == nullptr) return;
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
    if (archive_ == nullptr) {
      zip_source_free(source_);
      source_ = nullptr;
      return;
    }
    // The archive owns the source once opened and releases it on close. This extra reference keeps
    // the finished bytes alive for finish() and is given back in the destructor.
    zip_source_keep(source_);  // read back after zip_close
  }
  ~ZipImage() {
    // Still set only when finish() did not close the archive, so pending entries are thrown away.
    // This runs before buffers_ is destroyed, while the entry sources still point at valid bytes.
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  ZipImage(const ZipImage&) = delete;
  ZipImage& operator=(const ZipImage&) = delete;

  // False when the entry could not be started (it is then missing).
  bool add(const std::string& name, std::string bytes) {
    if (archive_ == nullptr) return false;
    // libzip does not copy the bytes; it reads them in zip_close. Each string therefore has its
    // own heap object, whose address and characters stay put when the vector grows. Storing
    // strings directly could move short ones, which keep their characters inside the object.
    auto& data = buffers_.emplace_back(std::make_unique<std::string>(std::move(bytes)));
    zip_source_t* entry = zip_source_buffer(archive_, data->data(), data->size(), 0);
    if (entry == nullptr) return false;
    // On success the archive takes over the entry source; on failure it still belongs to this
    // method and must be freed here.
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), entry, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(entry);
      return false;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // An entry that cannot get its compression or date is taken out again, so it is neither
    // written nor counted.
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_mtime(archive_, at, dos_epoch(), 0) != 0) {
      zip_delete(archive_, at);
      return false;
    }
    ++count_;
    return true;
  }

  std::uint64_t count() const { return count_; }

  // Can succeed once only: zip_close compresses and writes the entries, then frees the archive.
  // The image is then read back from the kept source.
  TextResult<std::string> finish() {
    if (count_ == 0) return std::string(empty_zip);
    if (archive_ == nullptr) return std::unexpected(std::string(zip_error_strerror(&error_)));
    if (zip_close(archive_) != 0) return std::unexpected(std::string(zip_strerror(archive_)));
    // zip_close has already freed it, and clearing the pointer keeps the destructor from
    // discarding it again.
    archive_ = nullptr;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size is known only after the close, and the source must be opened before it can be read.
    if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0) {
      return std::unexpected(std::string(zip_error_strerror(zip_source_error(source_))));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) return std::unexpected(std::string("short read of the archive"));
    return bytes;
  }

 private:
  static std::time_t dos_epoch() {
    std::tm local{};
    // tm counts years from 1900 and months from 0, so 80 with the zeroed month and day 1 is 1
    // January 1980. The -1 for daylight saving lets mktime work it out for the local zone.
    local.tm_year = 80;
    local.tm_mday = 1;
    local.tm_isdst = -1;
    return std::mktime(&local);
  }

  zip_error_t error_{};
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> buffers_;
  std::uint64_t count_ = 0;
};

// "20250131_081542"
std::string file_time_stamp(std::chrono::sys_seconds at) {
  using namespace std::chrono;
  // Splits the time at UTC midnight. 1738311342 is 20119 full days, which is 2025-01-31, plus
  // 29742 seconds, which is 08:15:42, giving "20250131_081542".
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Whether the bytes are an archive libzip can open with its consistency checks: a password that
// shares its first bytes with the right one still gives back the local header's signature, but
// not the central directory.
bool is_readable_zip(std::string_view bytes) {
  // A cheap test before libzip is involved: an archive starts with a local file header, or
  // directly with the end record if it has no entries.
  if (!bytes.starts_with(std::string_view("PK\x03\x04", 4)) && !bytes.starts_with(std::string_view("PK\x05\x06", 4))) return false;
  zip_error_t error;
  zip_error_init(&error);
  // The source only refers to the caller's bytes, so they must outlive the archive, which is
  // discarded before returning.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error);
  bool readable = archive != nullptr;
  if (archive != nullptr) {
    // Every entry's data must inflate to its recorded CRC as well.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    char buffer[8192];
    for (zip_int64_t i = 0; readable && i < count; ++i) {
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) {
        readable = false;
        break;
      }
      zip_int64_t n = 0;
      // Reads to the end and throws the data away; libzip compares the CRC as the last bytes come
      // through. A result of 0 is a proper end, a negative one an inflate or CRC error.
      while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) {
      }
      readable = n == 0;
      zip_fclose(file);
    }
    // Discarding frees the source as well. Only when opening failed is the source still this
    // function's to free.
    zip_discard(archive);
  } else if (source != nullptr) {
    zip_source_free(source);
  }
  zip_error_fini(&error);
  return readable;
}

std::chrono::system_clock::time_point log_cutoff(std::chrono::system_clock::time_point now, std::uint32_t log_days) {
  using namespace std::chrono;
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  // Worked out in whole seconds, where even the largest 32-bit day count fits: 7 days are 604'800
  // s, and 4'294'967'295 days about 3.7e14 s. The clock's finer ticks could overflow on the
  // latter, so the range is checked before subtracting from the time point.
  const std::int64_t cutoff_s = now_s - static_cast<std::int64_t>(log_days) * 86'400;
  const std::int64_t earliest_s = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  // Beyond the clock's range every file is recent enough.
  if (cutoff_s <= earliest_s) return system_clock::time_point::min();
  return now - seconds(static_cast<std::int64_t>(log_days) * 86'400);
}

// Adds what it can and reports nothing: a missing folder gives no entries, and an unreadable file
// is skipped. The export goes on without them.
void add_log_files(ZipImage& zip, const fs::path& log_dir, std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".log") continue;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    // A file whose time cannot be read is kept, as is one modified exactly at the cutoff.
    if (!time_ec && std::chrono::file_clock::to_sys(modified) < cutoff) continue;
    // Only the client's own logs: what another account left in the folder while it was open
    // (a file, a link to someone's file, a pipe) is neither read nor sent along.
    OwnFileRead read = read_own_file(path);
    if (read.found != OwnFileRead::Found::Content) continue;
    // Entry names must be UTF-8, while a file name on disk may hold other bytes, so those are
    // converted lossily.
    zip.add("logs/" + utf8_lossy(path.filename().string()), std::move(read.text));
  }
}

// The settings as the client stores them (settings.yaml), in their JSON form, redacted. A file
// that cannot be read gives no entry.
std::optional<std::string> redacted_settings(const fs::path& config_dir) {
  auto settings = read_settings_file(config_dir / "settings.yaml");
  if (!settings) return std::nullopt;
  return redact_sensitive_fields(json_to_text(to_json(*settings)));
}

}  // namespace

DiagnosticSources default_diagnostic_sources() {
  return DiagnosticSources{default_system_info, default_proxy_status, [] { return CoreSummary{}; }};
}

DiagnosticSources& diagnostic_sources() {
  // Built on first use, with thread-safe initialisation. Replacing members afterwards takes no
  // lock, which is why it has to happen before commands read them.
  static DiagnosticSources sources = default_diagnostic_sources();
  return sources;
}

// ---- Recent log lines ----

std::string last_lines(std::string_view text, std::uint64_t max_lines) {
  // Splits the text into views without copying, then joins the tail. "a\r\nb\n" gives "a" and "b":
  // the final line feed ends "b" and starts no empty line. With max_lines 1 the result is "b",
  // with 0 it is empty.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return before a line feed belongs to the line end; one at the end of an
    // unfinished last line is kept.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // The comparison comes first, so the subtraction cannot wrap and the narrowing cast only sees
  // values below lines.size().
  const std::size_t skip = lines.size() > max_lines ? lines.size() - static_cast<std::size_t>(max_lines) : 0;
  std::string out;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (i > skip) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> copy_recent_logs(std::uint64_t max_lines) {
  auto data = get_app_data_dir();
  if (!data) return std::unexpected(AppError::message("获取日志目录失败: " + data.error().message_text()));
  const fs::path log_dir = *data / "logs";
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return std::unexpected(AppError::message("读取日志目录失败: " + io_error_text(ec)));

  const std::string prefix = std::string(build_settings::product_name) + ".";
  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::error_code time_ec;
    auto modified = it->last_write_time(time_ec);
    // A log with an unknown time sorts last instead of being dropped, so it is still used if no
    // other remains.
    if (time_ec) modified = fs::file_time_type::min();
    candidates.push_back({it->path(), modified});
  }
  if (candidates.empty()) return std::unexpected(AppError::message("未找到日志文件"));
  // Newest first; files with equal times keep the order in which the folder listed them.
  std::ranges::stable_sort(candidates, std::greater{}, &Candidate::modified);

  // The newest of the client's own logs: one another account left in the folder while it was
  // open is passed over unread.
  for (const Candidate& candidate : candidates) {
    OwnFileRead read = read_own_file(candidate.path);
    // An absent result moves on to the next older log. Other results without content end the
    // search with an error, so the user is not shown older lines as if they were the latest.
    if (read.absent()) continue;
    if (read.found != OwnFileRead::Found::Content) return std::unexpected(AppError::message("读取日志文件失败: " + read.text));
    if (auto valid = check_utf8(read.text); !valid) {
      return std::unexpected(AppError::message("读取日志文件失败: " + valid.error().text()));
    }
    return last_lines(read.text, max_lines);
  }
  return std::unexpected(AppError::message("未找到日志文件"));
}

// ---- Summary ----

TextResult<OJson> get_diagnostic_info() {
  // Gatherers are asked in turn and the first failure ends the call, so the later ones are not
  // run. The core gatherer has no failure to report; it leaves its fields empty.
  const DiagnosticSources& sources = diagnostic_sources();
  auto system = sources.system_info();
  if (!system) return std::unexpected(system.error());
  auto proxy = sources.proxy_status();
  if (!proxy) return std::unexpected(proxy.error());
  return diagnostic_record(std::move(*system), std::move(*proxy), sources.core_status());
}

// ---- Archive ----

TextResult<DiagnosticExportOptions> diagnostic_export_options_from_json(const OJson& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  DiagnosticExportOptions options;
  // Pairs each key with the member it fills, so the three flags share one check. An absent key
  // keeps the default; null is refused here, unlike for the password.
  for (const auto& [key, flag] : {std::pair{"includeLogs", &options.include_logs},
                                  std::pair{"includeConfig", &options.include_config},
                                  std::pair{"includeSystemInfo", &options.include_system_info}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return std::unexpected(std::string(key) + ": expected a boolean");
    *flag = it->get<bool>();
  }
  if (auto it = value.find("logDays"); it != value.end()) {
    // The sign is tested before the value is read as unsigned. -1 and 4294967296 are refused, and
    // so is 7.0, which the parser stores as a floating-point number.
    if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("logDays: expected an unsigned 32-bit integer"));
    }
    options.log_days = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("password"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("password: expected a string or null"));
    options.password = it->get<std::string>();
  }
  return options;
}

OJson to_json(const DiagnosticExportResult& result) {
  OJson json = OJson::object();
  json["filePath"] = path_to_text(result.file_path);
  json["fileSize"] = result.file_size;
  json["encrypted"] = result.encrypted;
  json["fileCount"] = result.file_count;
  json["timestamp"] = result.timestamp;
  return json;
}

// Computed afresh on each call and creates nothing; the export makes the folder. /tmp stands in
// when the system names no temporary folder.
fs::path diagnostic_work_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = fs::path("/tmp");
  return temp / (std::string(build_settings::product_name) + "-diagnostic" + platform::user_folder_suffix());
}

TextResult<DiagnosticExportResult> build_diagnostic_archive(const DiagnosticExportOptions& options, const Clock& clock) {
  // An empty password would scramble with an empty key: refuse it before anything is written.
  if (options.password && options.password->empty()) return fail(std::string(empty_password_text));

  auto data = get_app_data_dir();
  if (!data) return fail(data.error().message_text());
  const fs::path log_dir = *data / "logs";
  auto config_dir = get_config_dir();
  if (!config_dir) return fail(config_dir.error().message_text());

  // Read once, so the file name, log cutoff, export time and result timestamp describe the same
  // moment.
  const auto now = clock.now();
  const auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  const std::string stamp = file_time_stamp(now_s);

  const fs::path folder = diagnostic_work_folder();
  // Must come before a name is chosen, since the archive file is created inside this folder.
  if (auto made = platform::ensure_private_folder(folder); !made) {
    return fail("Failed to create temp directory: " + io_error_text(made.error()));
  }

  // The first free name of this second: a plain archive and its encrypted form both unused.
  fs::path zip_path;
  fs::path enc_path;
  FilePtr zip_file;
  // n = 1 gives no suffix, n = 2 gives "-2". Creating the file is what claims the name: if another
  // export takes it after the look at enc_path, the open fails with EEXIST and the next number is
  // tried. Other errors end the loop at once, since a new number would not help.
  for (int n = 1; !zip_file; ++n) {
    const std::string stem = std::string(build_settings::product_name) + "-diagnostic-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    zip_path = folder / (stem + ".zip");
    enc_path = folder / (stem + ".zip.enc");
    if (exists_or_link(enc_path)) continue;
    auto created = create_new_file(zip_path);
    if (created) {
      zip_file = std::move(*created);
    } else if (created.error() != EEXIST || n >= 10'000) {
      return fail("Failed to create zip file: " + io_error_text(created.error()));
    }
  }

  ZipImage zip;
  if (options.include_logs) add_log_files(zip, log_dir, log_cutoff(now, options.log_days));
  if (options.include_config) {
    // Settings that cannot be read only leave this entry out, whereas a failing gatherer below
    // ends the export.
    if (auto settings = redacted_settings(*config_dir)) zip.add("config/settings.json", std::move(*settings));
  }
  if (options.include_system_info) {
    const DiagnosticSources& sources = diagnostic_sources();
    auto system = sources.system_info();
    if (!system) return std::unexpected(system.error());
    auto proxy = sources.proxy_status();
    if (!proxy) return std::unexpected(proxy.error());
    // The export does not ask the core.
    zip.add("diagnostic.json", json_to_pretty_text(diagnostic_record(std::move(*system), std::move(*proxy), CoreSummary{})));
    OJson metadata = OJson::object();
    metadata["appVersion"] = build_settings::app_version;
    metadata["encrypted"] = options.password.has_value();
    metadata["exportTime"] = rfc3339_utc(now, rfc3339_auto_digits, false);
    metadata["logDays"] = options.log_days;
    zip.add("metadata.json", json_to_text(metadata));
  }

  auto image = zip.finish();
  if (!image) return fail("Failed to finish zip: " + image.error());
  // Fills the file claimed above; it is closed afterwards, so encryption can read the complete
  // archive back from disk.
  if (auto written = write_and_close(std::move(zip_file), *image); !written) return fail("Failed to finish zip: " + written.error());

  fs::path written = zip_path;
  if (options.password) {
    if (auto encrypted = encrypt_diagnostic_file(zip_path, enc_path, *options.password); !encrypted) {
      return std::unexpected(encrypted.error());
    }
    std::error_code ec;
    // Only the scrambled file is reported to the caller, so the plain one is deleted after
    // encryption has succeeded. A failed deletion does not fail the export.
    fs::remove(zip_path, ec);
    written = enc_path;
  }

  std::error_code size_ec;
  // Measured on the file actually handed out: with a password that is the Base64 text, about a
  // third larger than the ZIP. If the size cannot be read, the finished export still counts and
  // reports 0.
  const auto size = fs::file_size(written, size_ec);
  DiagnosticExportResult result;
  result.file_path = written;
  result.file_size = size_ec ? 0 : size;
  result.encrypted = options.password.has_value();
  result.file_count = zip.count();
  result.timestamp = now_s.time_since_epoch().count();
  return result;
}

std::string redact_sensitive_fields(std::string_view text) {
  // The third argument turns exceptions off, so bad input yields a discarded value to test for
  // instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(text);
  if (value.is_object()) {
    // Erasing an absent key does nothing, so no lookup is needed first.
    for (const char* key : {"token", "auth_data", "password", "api_key", "secret"}) value.erase(key);
    if (auto subscriptions = value.find("subscriptions"); subscriptions != value.end() && subscriptions->is_array()) {
      for (auto& subscription : *subscriptions) {
        // Assigning replaces a url of any JSON type, and the subscription's other fields stay.
        // Entries without a url do not gain one.
        if (subscription.is_object() && subscription.contains("url")) subscription["url"] = "[REDACTED]";
      }
    }
  }
  try {
    // nlohmann::json keeps object keys sorted.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::string(text);
  }
}

TextResult<void> encrypt_diagnostic_file(const fs::path& input, const fs::path& output, std::string_view password) {
  if (password.empty()) return fail(std::string(empty_password_text));
  // The input is read in full before the output is created, so an unreadable input leaves no empty
  // output file behind.
  auto bytes = read_file_bytes(input);
  if (!bytes) return fail("Failed to open input file: " + bytes.error());
  const std::string text = std::string(encrypted_header) + base64_encode(xor_with_password(*bytes, password));
  auto file = create_new_file(output);
  if (!file) return fail("Failed to create output file: " + io_error_text(file.error()));
  if (auto written = write_and_close(std::move(*file), text); !written) return fail("Failed to write output file: " + written.error());
  return {};
}

// Undoes encryption in reverse order: header, Base64, XOR. XOR gives bytes for any password, so
// the archive check is what tells a wrong password from the right one.
TextResult<fs::path> decrypt_diagnostic_file(const fs::path& input, std::string_view password, const std::optional<fs::path>& output) {
  if (password.empty()) return fail(std::string(empty_password_text));
  // The limit applies to the file as stored, so the archive inside may be at most about three
  // quarters of it.
  auto bytes = read_regular_file(input, diagnostic_archive_read_limit);
  if (!bytes) return fail("Failed to open encrypted file: " + bytes.error());
  if (auto valid = check_utf8(*bytes); !valid) return fail("Failed to read encrypted file: " + valid.error().text());
  std::string_view body = *bytes;
  if (!body.starts_with(encrypted_header)) return fail("Invalid encrypted file format");
  while (body.starts_with(encrypted_header)) body.remove_prefix(encrypted_header.size());
  auto scrambled = base64_decode(body);
  if (!scrambled) return fail("Failed to decode base64: " + scrambled.error());
  const std::string plain = xor_with_password(*scrambled, password);
  // Any other password gives bytes that are not an archive: say so instead of writing them.
  if (!is_readable_zip(plain)) {
    return fail("Wrong password: the decrypted data is not a ZIP archive");
  }

  fs::path target;
  if (output) {
    target = *output;
  } else {
    std::string name = input.stem().string();
    while (name.ends_with(".zip")) name.resize(name.size() - 4);
    // "x.zip.enc" has the stem "x.zip", which is cut to "x" and becomes "x.zip" beside the input;
    // without the cut it would be "x.zip.zip".
    target = input.parent_path() / (name + ".zip");
  }
  // Reached only after the archive check, so a wrong password leaves a file already at the target
  // untouched.
  if (auto written = write_file_atomic(target, plain, private_file_mode); !written) {
    return fail("Failed to write output file: " + written.error());
  }
  return target;
}

}  // namespace pelio
