#pragma once
// The Linux form of a held program: a descriptor opened with O_PATH at the end of the root-only
// walk, and one of the folder it was found in. The child is started through
// /proc/self/fd/FOLDER/NAME, so it gets the program's own file name (its name in `ps`), and in a
// child of its own mount namespace the held file is bound over that name first: the kernel runs
// the very file the walk checked.

#include <filesystem>
#include <string>
#include <utility>

#include "platform/file_access.h"
#include "platform/linux/fd.h"

namespace pelio::platform {

class FdHeldProgram final : public HeldProgram {
 public:
  FdHeldProgram(UniqueFd fd, UniqueFd folder_fd, std::filesystem::path path, bool interpreted)
      : fd_(std::move(fd)), folder_fd_(std::move(folder_fd)), path_(std::move(path)), interpreted_(interpreted) {}
  const std::filesystem::path& path() const override { return path_; }
  int fd() const { return fd_.get(); }
  // The folder the program was found in (O_PATH), above the standard streams.
  int folder_fd() const { return folder_fd_.get(); }
  std::string name() const { return path_.filename().string(); }
  // A script ("#!"): its interpreter opens it by the path it was started through, so the
  // folder's descriptor stays open in the child.
  bool interpreted() const { return interpreted_; }

 private:
  UniqueFd fd_;
  UniqueFd folder_fd_;
  std::filesystem::path path_;
  bool interpreted_;
};

}  // namespace pelio::platform
