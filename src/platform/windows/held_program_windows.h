#pragma once
// The core as the helper service holds it on Windows from its check to its start: the open file
// (shared for reading only, so nobody can write, rename or delete it meanwhile) and the identity
// of that file (its volume and index), by which the started process's program is compared.

#include <windows.h>

#include <filesystem>

#include "platform/file_access.h"
#include "platform/windows/win_util.h"

namespace pelio::platform::win {

struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the file's information cannot be read.
std::optional<FileIdentity> identity_of(HANDLE file);

class OpenHeldProgram final : public HeldProgram {
 public:
  OpenHeldProgram(std::filesystem::path path, UniqueHandle file, FileIdentity identity)
      : path_(std::move(path)), file_(std::move(file)), identity_(identity) {}
  const std::filesystem::path& path() const override { return path_; }
  const FileIdentity& identity() const { return identity_; }

 private:
  std::filesystem::path path_;
  UniqueHandle file_;
  FileIdentity identity_;
};

}  // namespace pelio::platform::win
