#pragma once
// How far this process's resident memory rises while a test's work runs, from the kernel's own
// peak reading (VmHWM), reset to the present level when the measurement starts.

#include <cstdint>
#include <fstream>
#include <string>

namespace pelio::test {

// The process's resident memory in KiB: "VmRSS" now, or "VmHWM", its peak since the last reset.
inline std::uint64_t memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Measures how far the resident memory rises above its level at the start while `work` runs.
class PeakMemory {
 public:
  PeakMemory() {
    // Writing 5 resets the peak to the present level (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = memory_kib("VmRSS");
    usable_ = memory_kib("VmHWM") <= start_ + 1024;
  }
  bool usable() const { return usable_; }
  std::uint64_t rise_mib() const {
    const auto peak = memory_kib("VmHWM");
    return peak > start_ ? (peak - start_) / 1024 : 0;
  }

 private:
  std::uint64_t start_ = 0;
  bool usable_ = false;
};

}  // namespace pelio::test
