/*
 * Makes a uniquely named folder for a test, writes files into it and deletes the whole tree on
 * destruction.
 */
#include "kit/temp_dir.h"

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelio::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter is shared by the whole process, so names differ within one program even if the
    // random number repeats.
    auto candidate = base / ("pelio-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
    std::error_code error;
    // An existing folder gives false, and the next name is tried.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view content) const {
  const auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream file(full, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing brings out write errors that buffering would hide; a failed open is caught here too,
  // as the stream stays in its failed state.
  if (!file.flush()) throw std::runtime_error("cannot write " + full.string());
  return full;
}

}  // namespace pelio::test
