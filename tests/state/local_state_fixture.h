#pragma once
// Shared set-up of the local-state tests: a temporary data home with the application handle
// stored (so the data folder resolves into it), a log capture, a fake clock, and small file
// helpers. Fixtures are built here with the build's test key values.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "kit/fake_clock.h"
#include "kit/log_capture.h"
#include "kit/temp_data_home.h"
#include "pelio/build_settings.h"
#include "utils/app_handle.h"
#include "utils/base64.h"
#include "utils/bytes.h"

namespace pelio::test {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777u; }

// The application-data file's content for a JSON text, made independently of the code under test.
inline std::string app_data_file_for(std::string_view json) {
  return "QAPP" + base64_encode(xor_with_key(json, build_settings::app_data_key.assemble()));
}

// The JSON text inside an application-data file.
inline std::string json_of_app_data_file(const fs::path& path) {
  const std::string content = read_bytes(path);
  EXPECT_EQ(content.substr(0, 4), "QAPP");
  return xor_with_key(base64_decode(content.substr(4)).value(), build_settings::app_data_key.assemble());
}

// While it lives, no file of this process can grow beyond `bytes`: writes beyond fail with
// "File too large" (EFBIG) instead of a signal. How the tests make a write fail while running as
// a user (root) whom permissions do not stop.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

class LocalStateTest : public ::testing::Test {
 protected:
  LocalStateTest() { set_global_app_handle(std::make_shared<AppHandle>()); }
  ~LocalStateTest() override { set_global_app_handle(nullptr); }

  fs::path data_dir() const { return home.data_home() / std::string(build_settings::app_identifier); }
  fs::path app_data_file() const { return data_dir() / build_settings::app_data_file_name.assemble(); }
  fs::path subscription_file() const { return data_dir() / "sub.yaml"; }

  TempDataHome home;
  LogCapture logs;
  FakeClock clock;
};

}  // namespace pelio::test
