#pragma once
// A folder of the account's own that others could write before the client narrowed it (a data
// folder left open, a copy from a file system without modes) may hold, anywhere below it, what
// another account planted for a program that writes there by name: a link to one of the user's
// files (the writer corrupts it), a pipe (the writer hangs), a file or folder of its own (read
// back as the user's state). The sweep takes all of that out before such a program starts.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace pelio::platform {

struct SweptEntry {
  enum class Kind {
    Link,
    Special,        // a pipe, a socket or a device
    ForeignFile,    // another account's regular file
    ForeignFolder,  // another account's folder, with whatever is in it
    Unchecked,      // an own folder not looked into: deeper than the bound, or it could not be read
  };
  enum class Outcome {
    Removed,
    SetAside,  // a foreign folder that could not be emptied, renamed within its folder to `aside`
    Left,      // still there under its name (`error` says why)
  };
  std::filesystem::path path;
  Kind kind = Kind::Link;
  Outcome outcome = Outcome::Left;
  std::filesystem::path aside;
  std::error_code error;
};

struct OwnFolderSweep {
  std::vector<SweptEntry> entries;
  // Own folders that others could write or enter, now owner-only (0700).
  std::size_t narrowed = 0;
  // The bound on entries was reached: what the sweep had not looked at yet stays as it is (the
  // next sweep goes on with it, as what this one removed is gone).
  bool cut_short = false;
  // Nothing another account left stands under its name any more, and every own folder was looked
  // through.
  bool complete() const;
};

struct SweepBounds {
  // Levels of own folders below the swept one that are looked into.
  std::size_t depth = 32;
  // Entries looked at in own folders.
  std::size_t entries = 200'000;
  // Entries removed from inside foreign folders, all of them together; past it a foreign folder
  // is only set aside.
  std::size_t emptied = 200'000;
};

// Walks `folder`, which must be a folder of the account's own (opened without following a link;
// else std::errc::not_a_directory or std::errc::permission_denied; a missing folder is an empty
// sweep), down through its own folders: each is narrowed to 0700 before its names are read,
// so nobody else can add one while it is looked through; every entry that is not a regular file
// or a folder of the account's own is removed (a link itself, never what it leads to; a pipe is
// looked at, never opened), a foreign folder renamed aside within its folder first and then
// emptied, and set aside for good when it cannot be (its owner kept the account out of a folder
// inside). Everything goes through descriptors of folders already checked, nothing by a path
// looked up again. Windows: nothing (an empty sweep): the Windows build leaves out the client whose
// web view and core write such folders, and a folder under the user's profile takes the
// profile's access list, which by default keeps other accounts out.
std::expected<OwnFolderSweep, std::error_code> sweep_own_folder(const std::filesystem::path& folder,
                                                                const SweepBounds& bounds = {});

}  // namespace pelio::platform
