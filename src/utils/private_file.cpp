#include "utils/private_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/atomic_file.h"
#include "utils/io_error.h"
#include "utils/time_text.h"

namespace pelio {

namespace fs = std::filesystem;

TextResult<void> create_private_folder(const fs::path& folder) {
  if (folder.empty() || folder == ".") return {};
  // Walk up to the first folder that exists, then create the missing ones top-down, each
  // narrowed to owner-only right after it is made (nothing is in it yet).
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const fs::file_status status = fs::status(at, error);
    if (status.type() != fs::file_type::not_found) {
      if (error) return std::unexpected(io_error_text(error));
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, error) && error) return std::unexpected(io_error_text(error));
    fs::permissions(*it, private_folder_mode, fs::perm_options::replace, error);
  }
  if (!fs::is_directory(folder, error)) {
    return std::unexpected(io_error_text(error ? error : std::make_error_code(std::errc::not_a_directory)));
  }
  const fs::perms current = fs::status(folder, error).permissions();
  if (!error && (current & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, error);
  }
  return {};
}

TextResult<void> write_private_file(const fs::path& path, std::string_view data) {
  return write_file_atomic(path, data, private_file_mode);
}

TextResult<std::string> read_file_bytes(const fs::path& path) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
  // istream::read turns a failing read (a folder, an I/O error) into badbit instead of throwing.
  std::string data;
  char buffer[8192];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) data.append(buffer, static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
  return data;
}

TextResult<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return std::unexpected(io_error_text(error));
  if (status.type() != fs::file_type::regular) return std::unexpected("Not a regular file: " + path.string());
  const auto too_large = [&] {
    return std::unexpected("File too large (more than " + std::to_string(max_bytes) + " bytes): " + path.string());
  };
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(io_error_text(error));
  if (size > max_bytes) return too_large();
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  char buffer[8192];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (data.size() > max_bytes) return too_large();
  }
  if (file.bad()) return std::unexpected(io_error_text(errno != 0 ? errno : EIO));
  return data;
}

namespace {

std::optional<std::pair<std::string, unsigned>> corrupt_copy_order(std::string_view name, std::string_view prefix);

}  // namespace

fs::path corrupt_copy_path(const fs::path& path, std::chrono::system_clock::time_point now) {
  std::string stamp = rfc3339_utc(now, 0, true);  // 2025-01-31T08:15:42Z
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string base = path.filename().string() + ".corrupt-" + stamp;
  // Numbered past the highest copy of this second, never into a gap that keeping only the
  // newest copies left: a reused lower number would make the newest copy look like the oldest.
  const std::string prefix = path.filename().string() + ".corrupt-";
  unsigned highest = 0;
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const auto order = corrupt_copy_order(it->path().filename().string(), prefix);
    if (order && order->first == stamp && order->second > highest) highest = order->second;
  }
  for (unsigned n = highest + 1;; ++n) {
    const fs::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
}

namespace {

// The stamp and the number of a name "<name>.corrupt-YYYYMMDDTHHMMSSZ[-N]", or nothing.
std::optional<std::pair<std::string, unsigned>> corrupt_copy_order(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  constexpr std::size_t stamp_length = 16;  // 20250131T081542Z
  if (name.size() < stamp_length || name[8] != 'T' || name[stamp_length - 1] != 'Z') return std::nullopt;
  const std::string_view stamp = name.substr(0, stamp_length);
  for (std::size_t i = 0; i + 1 < stamp_length; ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  }
  name.remove_prefix(stamp_length);
  unsigned number = 1;
  if (!name.empty()) {
    if (name[0] != '-' || name.size() == 1) return std::nullopt;
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  }
  return std::pair{std::string(stamp), number};
}

}  // namespace

std::size_t keep_newest_corrupt_copies(const fs::path& path, std::size_t keep) {
  const std::string prefix = path.filename().string() + ".corrupt-";
  std::vector<std::pair<std::pair<std::string, unsigned>, fs::path>> copies;
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    if (auto order = corrupt_copy_order(it->path().filename().string(), prefix)) {
      copies.emplace_back(std::move(*order), it->path());
    }
  }
  if (copies.size() <= keep) return 0;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t removed = 0;
  for (std::size_t i = keep; i < copies.size(); ++i) removed += fs::remove(copies[i].second, error) ? 1 : 0;
  return removed;
}

}  // namespace pelio
