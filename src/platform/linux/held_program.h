#pragma once
// The Linux form of a held program: a descriptor opened with O_PATH at the end of the root-only
// walk. The child is started through /proc/self/fd/N with that descriptor handed down, so the
// kernel runs the very file the walk checked (and a script's interpreter can open it too).

#include <filesystem>
#include <utility>

#include "platform/file_access.h"
#include "platform/linux/fd.h"

namespace pelio::platform {

class FdHeldProgram final : public HeldProgram {
 public:
  FdHeldProgram(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::filesystem::path& path() const override { return path_; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace pelio::platform
