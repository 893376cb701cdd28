#pragma once
// A folder of the account's own that others could write before the client narrowed it (a data
// folder left open, a copy from a file system without modes) may hold, anywhere below it, what
// another account planted for a program that writes there by name: a link to one of the user's
// files (the writer corrupts it), a pipe (the writer hangs), a file or folder of its own (read
// back as the user's state). The sweep takes all of that out of the way before such a program
// starts, and takes nothing of the user's: what the account made itself stays as it is.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace pelio::platform {

struct SweptEntry {
  enum class Kind {
    Link,           // another account's
    Special,        // another account's pipe, socket or device
    ForeignFile,    // another account's regular file
    ForeignFolder,  // another account's folder, with whatever is in it
    Unchecked,      // an own folder not looked into: deeper than the bound, it could not be read, or
                    // it could not be closed to others
  };
  enum class Outcome {
    Removed,   // a link or a special file
    SetAside,  // a file or folder, renamed within its folder to `aside`, nothing in it touched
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
  // A bound was reached: what the sweep had not looked at yet stays as it is (the next sweep goes
  // on with it, as what this one removed or set aside is out of its way).
  bool cut_short = false;
  // Nothing another account left stands under its name any more, and every own folder was looked
  // through.
  bool complete() const;
};

// What one sweep may spend, so that whatever another account left (or, holding a descriptor on a
// folder of its own, keeps adding) costs a start a small bounded time; each is far above what the
// client's own folders hold.
struct SweepBounds {
  // Levels of own folders below the swept one that are looked into.
  std::size_t depth = 32;
  // Names read in own folders, those of entries set aside earlier included (each a few hundred
  // nanoseconds).
  std::size_t names = 1'000'000;
  // Entries looked at in own folders (each a status read).
  std::size_t entries = 200'000;
  // Entries removed or set aside (each a change to a folder, some microseconds).
  std::size_t changes = 10'000;
};

// Walks `folder`, which must be a folder of the account's own (opened without following a link;
// else std::errc::not_a_directory or std::errc::permission_denied; a missing folder is an empty
// sweep), down through its own folders: each is narrowed to 0700 before its names are read, so
// nobody else can add one while it is looked through (a folder the file system does not close,
// having no modes of its own, is not looked through: its owners say nothing either). Whatever is
// the account's own stays as it is: its files, its links (never followed), its pipes. Another
// account's link, pipe, socket or device is removed (a link itself, never what it leads to; a
// pipe is looked at, never opened); another account's file or folder, which may still hold the
// user's data (a copy made as root, a file system that maps owners), is renamed within its folder
// to ".NAME.foreign-PID-N" and left as it is, unopened. Whatever stands under a name of that
// form is passed over unlooked at by every sweep: it is out of every writer's way already. Everything goes through
// descriptors of folders already checked, nothing by a path looked up again. Windows: nothing (an
// empty sweep): the Windows build leaves out the client whose web view and core write such
// folders, and a folder under the user's profile takes the profile's access list, which by
// default keeps other accounts out.
std::expected<OwnFolderSweep, std::error_code> sweep_own_folder(const std::filesystem::path& folder,
                                                                const SweepBounds& bounds = {});

}  // namespace pelio::platform
