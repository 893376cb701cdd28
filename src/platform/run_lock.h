#pragma once
// A lock that one run of the client holds on a file of its data folder for as long as it lives.
// The system lets it go when the process ends, however it ends (killed, crashed), so a start that
// gets it knows no other run of the same data folder is alive: whatever an earlier run recorded
// as switched on belongs to a run that is over.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace pelio::platform {

class RunLock {
 public:
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // Takes the lock on `file` (created owner-only when missing; a link in its place is refused).
  // Nothing when another process holds it; the error is the system's text.
  static std::expected<std::unique_ptr<RunLock>, std::string> take(const std::filesystem::path& file);

 private:
  struct Handle;
  explicit RunLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace pelio::platform
