#pragma once
// File checks of the helper service, which runs with full rights on paths that its clients name,
// and of the client on its own files in a folder that others could write before it was narrowed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelio::platform {

struct FileFacts {
  std::uint32_t owner = 0;
  bool regular = false;
  // Owned by the account this process runs as (Windows: the user of the process's token, or the
  // owner that token gives what the process makes, the Administrators of an elevated one).
  bool own = false;
  // A folder (never a link to one).
  bool folder = false;
};

// Opens `path` without following a link at its last component and reports the owner of what
// is there, whether it is the process's own and whether it is a regular file (a link there is
// not).
std::expected<FileFacts, std::error_code> inspect_without_following(const std::filesystem::path& path);

// A file that a client named, opened once without following a link at its last component. Its
// facts and its content come from that one open file, so nothing swapped in at the path after
// the check is ever read. Opening has no side effect on a device or a pipe: only a regular file
// is opened for reading.
class CheckedFile {
 public:
  virtual ~CheckedFile() = default;
  virtual const FileFacts& facts() const = 0;
  // The whole content of a regular file, read from its start. Fails with
  // std::errc::file_too_large when it holds more than `max_bytes`, with
  // std::errc::invalid_argument for anything but a regular file, else with the system's error.
  virtual std::expected<std::string, std::error_code> read_all(std::size_t max_bytes) = 0;
  // Narrows a regular file of the process's own account that others may read or write to its
  // owner (Linux: the owner's permission bits kept, the group's and others' taken away, so 0644
  // becomes 0600). Windows: nothing, a file there takes its access list from its folder.
  // std::errc::invalid_argument for anything but an own regular file.
  virtual std::expected<void, std::error_code> narrow_to_owner() = 0;
};

std::expected<std::unique_ptr<CheckedFile>, std::error_code> open_without_following(const std::filesystem::path& path);

// Creates `folder` for the service's own use (the folder must not be there as anything else):
// owned by the service's account and closed to every other account (Linux: mode 0700; Windows:
// only LocalSystem and Administrators). An existing folder of the service's account is narrowed
// to that; a link, a file or a folder of another account at the place is an error.
std::expected<void, std::error_code> ensure_service_folder(const std::filesystem::path& folder);

// Gives the folder the service made for an account's core (by ensure_service_folder) to that
// account, with the files `names` in it, after the service has written them: each is opened
// without following a link and changed through its descriptor, the folder last, so nothing
// the account could have planted is ever followed. The folder stays closed to every other
// account. Windows: nothing (the core runs as the service does).
std::expected<void, std::error_code> hand_over_folder(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& names, std::uint32_t uid,
                                                      std::uint32_t gid);

// Removes a folder that an account may have held (and filled with links, deep trees, files it
// keeps open, a process working inside): on Linux what is mounted at it (a bound folder) is
// detached first, which takes everything in it at once; then the folder is renamed away within
// its parent, which must be root's alone, closed, and emptied through descriptors whatever its
// depth (a walk with two descriptors at a time, no recursion), never following a link.
// Windows: std::filesystem::remove_all.
std::expected<void, std::error_code> remove_account_tree(const std::filesystem::path& folder);

// True when `path` (links followed) is owned by root and neither its group nor others may write
// to it.
bool writable_only_by_root(const std::filesystem::path& path);

// Why a path failed the root-only check: the system's error, and the path down to the component
// where the check stopped.
struct RootPathRefusal {
  std::error_code error;
  std::filesystem::path at;
};

// Checks the absolute `path` by a walk from the root folder down to its last component: each
// one must be owned by root, not writable by its group or by others, and no link; each is
// looked up in the folder checked before it. Only root can then rename or replace anything on
// the way, so what the service finds at the path stays what was checked. Refusals:
// std::errc::permission_denied (another owner, or writable by group or others),
// std::errc::too_many_symbolic_link_levels (a link), std::errc::not_a_directory,
// std::errc::invalid_argument (a relative path, or "..") and the system's errors. On Windows, where
// the root of a drive is open to every account, only the last component is checked.
std::expected<void, RootPathRefusal> check_root_only_path(const std::filesystem::path& path);

// The check "install" makes of the service's own program before it registers it to run with
// full rights at every start: on Linux check_root_only_path (a unit systemd starts as root must
// not name a file another account could replace, or a folder on the way it could change). On
// Windows nothing: the installer places the program under Program Files, and the service checks
// the core it starts itself.
std::expected<void, RootPathRefusal> check_service_program(const std::filesystem::path& path);

// A program the service runs with full rights, held open from its check until it is started:
// what starts (spawn_with_output) is the file that was checked, whatever lies at its path by
// then.
class HeldProgram {
 public:
  virtual ~HeldProgram() = default;
  // The path it was opened by; the child gets it as its first argument.
  virtual const std::filesystem::path& path() const = 0;
};

// Opens the regular file at the absolute `path` under the rules of check_root_only_path
// (std::errc::permission_denied also for anything but a regular file). On Windows the file is
// held open shared for reading alone (nobody can write, rename or delete it until it is let go),
// it and its folder must be changeable by no account with fewer rights than the service, and no
// such account may rename, or change the access list of, any folder above, up to the drive's
// root (making new folders there is allowed: the root of a drive lets every account do that). A
// link or junction on the way is refused. The file is started by its path, and the start is
// refused unless the path still leads to the held file once the process is made (before it runs).
std::expected<std::unique_ptr<HeldProgram>, RootPathRefusal> open_root_program(const std::filesystem::path& path);

// True when `a` and `b` are the same name of a file as the system compares names: byte for byte
// on Linux, ignoring letter case on Windows. Nothing is resolved or opened.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The full path of the running program.
std::expected<std::filesystem::path, std::error_code> current_executable_path();

// Appends `bytes` to the file at `path` with one write, creating the file and its folder when
// missing; a link at the file's place is not followed. The file is the service's log, which
// holds what the core it runs for one account prints, so no other account may read it, hold it
// or plant it: on Linux the file is made (and kept) mode 0600 and a new folder mode 0700; on
// Windows the folder and the file get an access list of the service's alone, a file found there
// that another account owns or may open is replaced, and nothing waits on a lock. Writers of one
// process may call it side by side. Returns the file's size after the write; nothing when the
// file could not be opened or written, or when the write would take it past `size_limit` (then
// nothing is written).
std::optional<std::uint64_t> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                                            std::uint64_t size_limit = UINT64_MAX);

}  // namespace pelio::platform
