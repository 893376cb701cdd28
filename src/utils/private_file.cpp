#include "utils/private_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file_access.h"
#include "platform/own_folder_sweep.h"
#include "platform/private_folder.h"
#include "utils/atomic_file.h"
#include "utils/file.h"
#include "utils/io_error.h"
#include "utils/log.h"
#include "utils/refused_folders.h"
#include "utils/time_text.h"

namespace pelio {

namespace fs = std::filesystem;

namespace {

// Why a folder the client makes or enters was refused, in words for the log and the screen.
// The refusal is also recorded for the page (utils/refused_folders.h), which says it in the
// chosen language with what to do.
std::string folder_refusal_text(const fs::path& at, const std::error_code& error) {
  if (error == std::errc::not_a_directory) {
    note_refused_folder(at, FolderRefusal::Link);
    return "Refused folder " + at.string() + ": it is a link or not a folder (" + io_error_text(error) + ")";
  }
  if (error == std::errc::permission_denied) {
    note_refused_folder(at, FolderRefusal::ForeignOwner);
    return "Refused folder " + at.string() + ": it belongs to another account (" + io_error_text(error) + ")";
  }
  return io_error_text(error);
}

// Makes (when missing) and checks one folder: a real folder, no link, of this account, narrowed
// to owner-only.
TextResult<void> own_folder(const fs::path& at) {
  auto made = platform::ensure_private_folder(at);
  if (made) return {};
  // Something that stands there and is refused gets words of its own; a failure to make the
  // folder (a file on the way, no room) is the system's text.
  std::error_code ignored;
  if (fs::symlink_status(at, ignored).type() == fs::file_type::not_found) return std::unexpected(io_error_text(made.error()));
  return std::unexpected(folder_refusal_text(at, made.error()));
}

// `folder` below `base` (lexically): the parts from `base` down, `base` first; none when
// `folder` is not below it.
std::optional<std::vector<fs::path>> parts_below(const fs::path& base, const fs::path& folder) {
  const fs::path b = base.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto bi = b.begin();
  auto fi = f.begin();
  for (; bi != b.end(); ++bi, ++fi) {
    if (bi->empty()) continue;  // a trailing separator
    if (fi == f.end() || *bi != *fi) return std::nullopt;
  }
  std::vector<fs::path> parts{base};
  fs::path at = base;
  for (; fi != f.end(); ++fi) {
    if (fi->empty()) continue;
    if (*fi == "..") return std::nullopt;
    at /= *fi;
    parts.push_back(at);
  }
  return parts;
}

// Outside the data folder: `folder` and its missing ancestors.
TextResult<void> create_folders_outside(const fs::path& folder);

}  // namespace

TextResult<void> create_private_folder(const fs::path& folder) {
  if (folder.empty() || folder == ".") return {};
  // Under the data folder every folder on the way, the data folder itself first, must be a real
  // folder of this account: each is checked before the next is looked up in it, so a link or a
  // folder another account planted there (before the first start) is refused, never followed,
  // and once checked (the account's own, owner-only) nobody else can change what is in it.
  if (auto data = unchecked_app_data_dir()) return create_private_folder_below(*data, folder);
  return create_folders_outside(folder);
}

TextResult<void> check_private_folder(const fs::path& folder) {
  std::error_code error;
  if (fs::symlink_status(folder, error).type() == fs::file_type::not_found) return {};
  return own_folder(folder);
}

TextResult<void> create_private_folder_below(const fs::path& data, const fs::path& folder) {
  if (folder.empty() || folder == ".") return {};
  if (auto parts = parts_below(data, folder)) {
    std::error_code error;
    if (fs::symlink_status(data.parent_path(), error).type() == fs::file_type::not_found) {
      if (auto made = create_folders_outside(data.parent_path()); !made) return made;
    }
    for (const auto& part : *parts) {
      if (auto checked = own_folder(part); !checked) return checked;
    }
    return {};
  }
  return create_folders_outside(folder);
}

namespace {

TextResult<void> create_folders_outside(const fs::path& folder) {
  // Walk up to the first folder that exists, then create the missing ones top-down, each made
  // and checked as the client's own.
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const fs::file_status status = fs::symlink_status(at, error);
    if (status.type() != fs::file_type::not_found) {
      if (error) return std::unexpected(io_error_text(error));
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  if (missing.empty() || missing.front() != folder) missing.insert(missing.begin(), folder);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto checked = own_folder(*it); !checked) return checked;
  }
  return {};
}

}  // namespace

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

namespace {

constexpr std::string_view log_target = "pelio_lib::utils::private_file";

struct OpenedOwnFile {
  OwnFileRead found;
  std::unique_ptr<platform::CheckedFile> file;  // set for a regular file of this account
};

// The one open of a file of the client's own folder, and the one WARN of a refusal.
OpenedOwnFile open_own_file(const fs::path& path, bool narrow) {
  using Found = OwnFileRead::Found;
  auto opened = platform::open_without_following(path);
  if (!opened) {
    // A file where a folder on the way belongs leaves nothing at the path either.
    const bool missing =
        opened.error() == std::errc::no_such_file_or_directory || opened.error() == std::errc::not_a_directory;
    return {{missing ? Found::Nothing : Found::Unreadable, io_error_text(opened.error())}, nullptr};
  }
  const platform::FileFacts& facts = (*opened)->facts();
  // A folder at the name holds nothing to take and no write can replace it: it stays the read
  // error it was, and whoever wants to write there fails as well.
  if (facts.folder) return {{Found::Unreadable, io_error_text(std::make_error_code(std::errc::is_a_directory))}, nullptr};
  std::string refusal;
  if (!facts.regular) {
    refusal = "Refused file " + path.string() + ": it is a link or not a regular file";
  } else if (!facts.own) {
    refusal = "Refused file " + path.string() + ": it belongs to another account";
  }
  if (!refusal.empty()) {
    log_warn(log_target, refusal + "; it is taken as no file, and the client's next write of it replaces it");
    return {{Found::Refused, std::move(refusal)}, nullptr};
  }
  if (narrow) {
    if (auto narrowed = (*opened)->narrow_to_owner(); !narrowed) {
      log_warn(log_target, "Cannot close " + path.string() + " to other accounts: " + io_error_text(narrowed.error()));
    }
  }
  return {{Found::Content, {}}, std::move(*opened)};
}

}  // namespace

OwnFileRead read_own_file(const fs::path& path, const OwnFileReading& how) {
  using Found = OwnFileRead::Found;
  OpenedOwnFile opened = open_own_file(path, how.narrow);
  if (!opened.file) return std::move(opened.found);
  auto bytes = opened.file->read_all(how.max_bytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    return {Found::Unreadable, "file larger than " + std::to_string(how.max_bytes) + " bytes"};
  }
  if (!bytes) return {Found::Unreadable, io_error_text(bytes.error())};
  return {Found::Content, std::move(*bytes)};
}

OwnFileRead find_own_file(const fs::path& path, bool narrow) { return std::move(open_own_file(path, narrow).found); }

bool own_file_exists(const fs::path& path) { return !find_own_file(path).absent(); }

bool remove_foreign_entries(const fs::path& folder, const LogLineSink& tell) {
  const auto say = [&](LogLevel level, std::string line) {
    if (tell) {
      tell(level, std::move(line));
    } else {
      log_event(level, log_target, line);
    }
  };
  const auto swept = platform::sweep_own_folder(folder);
  if (!swept) {
    say(LogLevel::Warn, "Cannot look through " + folder.string() + " for what another account left there: " + io_error_text(swept.error()));
    return false;
  }
  using Kind = platform::SweptEntry::Kind;
  using Outcome = platform::SweptEntry::Outcome;
  for (const auto& entry : swept->entries) {
    const std::string path = entry.path.string();
    if (entry.kind == Kind::Unchecked) {
      say(LogLevel::Warn, "Cannot look through " + path + " for what another account left there: " + io_error_text(entry.error));
      continue;
    }
    std::string refusal = entry.kind == Kind::ForeignFolder ? "Refused folder " + path + ": it belongs to another account"
                          : entry.kind == Kind::ForeignFile ? "Refused file " + path + ": it belongs to another account"
                                                            : "Refused file " + path + ": it is a link or not a regular file";
    switch (entry.outcome) {
      case Outcome::Removed:
        refusal += "; removed it";
        break;
      case Outcome::SetAside:
        refusal += "; moved it aside to " + entry.aside.string() + ", as it is";
        break;
      case Outcome::Left:
        refusal += (entry.kind == Kind::ForeignFolder || entry.kind == Kind::ForeignFile ? "; cannot move it aside: "
                                                                                          : "; cannot remove it: ") +
                   io_error_text(entry.error);
        break;
    }
    say(LogLevel::Warn, refusal);
  }
  if (swept->cut_short) {
    say(LogLevel::Warn, "Stopped looking through " + folder.string() +
                             " for what another account left there at its bound; the next look goes on with the rest");
  }
  if (swept->narrowed > 0) {
    say(LogLevel::Info, "Closed " + std::to_string(swept->narrowed) + " folders in " + folder.string() + " to other accounts");
  }
  return swept->complete();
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
