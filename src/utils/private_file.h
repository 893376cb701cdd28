#pragma once
// Files that hold secrets (the saved sign-in, the subscription with its node passwords) live in
// folders that only the user can enter and are readable by the user alone. They are replaced
// whole and atomically (utils/atomic_file.h), so a crash or a second writer never leaves half a
// file behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "utils/app_error.h"
#include "utils/log.h"

namespace pelio {

inline constexpr std::filesystem::perms private_file_mode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600
inline constexpr std::filesystem::perms private_folder_mode = std::filesystem::perms::owner_all;  // 0700

// Creates `folder` with every missing ancestor, each new folder owner-only. An existing `folder`
// is narrowed to owner-only too; that is best effort (a folder the process may not change stays
// as it is, the files in it are still owner-only). The current folder (".") and the empty path
// are left alone. The error is the system's text ("Not a directory (os error 20)").
TextResult<void> create_private_folder(const std::filesystem::path& folder);

// The same with the data folder given: for a caller that runs before the folder functions answer
// (the desktop's web view is set up before the application handle is stored), so the walk from
// the data folder down, which refuses a planted link or another account's folder, still applies.
TextResult<void> create_private_folder_below(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// Checks a folder without making it: nothing stands there yet, or a real folder of this account
// (an own folder that others may enter is narrowed to owner-only). A link, a file or another
// account's folder is refused with the words of create_private_folder, and recorded for the page.
TextResult<void> check_private_folder(const std::filesystem::path& folder);

// write_file_atomic with owner-only permissions. The folder must exist.
TextResult<void> write_private_file(const std::filesystem::path& path, std::string_view data);

// The whole file as bytes, or the system's text of why it cannot be read.
TextResult<std::string> read_file_bytes(const std::filesystem::path& path);

// What read_own_file found at a path.
struct OwnFileRead {
  enum class Found { Nothing, Refused, Unreadable, Content };
  Found found = Found::Nothing;
  // The bytes (Content); else why there are none: the system's text ("No such file or directory
  // (os error 2)") or the refusal.
  std::string text;
  // Nothing of the account's own stands there: no file, or one refused. Either counts as no
  // file; the client's next write of it replaces what stands there.
  bool absent() const { return found == Found::Nothing || found == Found::Refused; }
};

// How read_own_file reads.
struct OwnFileReading {
  // A larger file is not read: Unreadable, "file larger than N bytes".
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // An own file that others may read or write (an earlier version wrote it so) is narrowed to its
  // owner first.
  bool narrow = false;
};

// A file of the client's own folder, read only when it is a regular file of this account. A
// folder that others could write before it was narrowed may hold what another account put
// there: the file is opened once without following a link and without waiting (a pipe or a
// device is never opened for reading), and its owner, its kind and its bytes all come from that
// one open file. Another account's file is refused unread ("Refused file PATH: it belongs to
// another account"), as are a link, a device or a pipe ("Refused file PATH: it is a link or not a
// regular file"); nothing is done to either. A folder at the name is Unreadable ("Is a directory
// (os error 21)"): it holds nothing to take, and no write can replace it. Every refusal is told
// in one WARN naming the path and why, so each reader of the data folder's files goes through
// here and says nothing of its own about it.
OwnFileRead read_own_file(const std::filesystem::path& path, const OwnFileReading& how = {});

// The same look at the path without reading the file: Content (with no text) when a regular file
// of this account stands there, narrowed first when `narrow` says so. For a choice made by
// whether the client's own file is there (which configuration the core starts with, whether a
// default file is written).
OwnFileRead find_own_file(const std::filesystem::path& path, bool narrow = false);

// Something of the account's own stands at the path as find_own_file looks: its regular file, or
// what it cannot take as one (a folder, which any read or write of the name then fails on).
// Nothing there and anything refused (another account's file, a link, a pipe) count as no file.
bool own_file_exists(const std::filesystem::path& path);

// Takes out of the way in `folder` (a folder of the account's own that a program writes by name:
// the web engine's storage, the folder the core runs in) whatever another account may have left
// anywhere below it while it was open, and nothing of the account's own: platform::sweep_own_folder,
// with one WARN per entry removed or set aside, naming its path ("Refused file PATH: it is a link
// or not a regular file; removed it", "Refused folder PATH: it belongs to another account; moved
// it aside to ASIDE, as it is", ...).
// True when nothing of the kind is left under its name and the whole tree was looked through; a
// missing folder is nothing to sweep. A caller that runs before the logger is installed (whose
// lines would be dropped) gives `tell`, which gets each line instead, to log once it can.
using LogLineSink = std::function<void(LogLevel, std::string)>;
bool remove_foreign_entries(const std::filesystem::path& folder, const LogLineSink& tell = {});

// A file that a page or a peer named: a regular file (links followed) of at most `max_bytes`.
// Anything else is refused before a byte is read, since a device such as /dev/zero or a pipe
// never ends: "Not a regular file: PATH", "File too large (more than N bytes): PATH". A file that
// grows past the cap while it is read is refused the same way.
TextResult<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// A name beside `path` under which an unusable file is kept for the user instead of being
// overwritten: "<name>.corrupt-20250131T081542Z", with "-2", "-3" ... added while that is taken.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// How many copies corrupt_copy_path named keep_newest_corrupt_copies leaves.
inline constexpr std::size_t kept_corrupt_copies = 5;

// Removes all but the newest `keep` of those copies of `path` (newest by the time in the name,
// then by the number after it), so a file that goes bad at every start cannot fill the folder.
// Names that do not have the copies' form are left alone. Answers how many were removed.
std::size_t keep_newest_corrupt_copies(const std::filesystem::path& path, std::size_t keep = kept_corrupt_copies);

}  // namespace pelio
