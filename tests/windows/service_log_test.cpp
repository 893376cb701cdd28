// The service's log on Windows: rotated by renaming files that the service holds open to no
// one else, with the folder kept under its cap.

#include <gtest/gtest.h>

#include <set>

#include "service_log.h"
#include "windows/windows_kit.h"

namespace pelio::test {
namespace {

TEST(ServiceLogFiles, TheLogIsRotatedAndTheFolderKeptUnderItsCap) {
  TempFolder folder;
  const auto previous = helper::service_log_path();
  const auto log = folder.path() / "logs" / "pelio-service.log";
  helper::set_service_log_path(log);
  // Enough for more files than are kept, so the oldest has been deleted at least once.
  const std::string filler(4000, 'f');
  const std::uint64_t lines = 13 * helper::service_log_folder_bytes / 10 / filler.size();
  for (std::uint64_t i = 0; i < lines; ++i) helper::log_core_line(filler);
  helper::log_core_line("the last line");
  helper::set_service_log_path(previous);

  std::set<std::wstring> names;
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
    names.insert(entry.path().filename().native());
    total += entry.file_size();
  }
  const std::set<std::wstring> expected = {L"pelio-service.log", L"pelio-service.log.1", L"pelio-service.log.2",
                                           L"pelio-service.log.3", L"pelio-service.log.4"};
  EXPECT_EQ(names, expected);
  EXPECT_LE(total, helper::service_log_folder_bytes);
  EXPECT_TRUE(read_file(log).ends_with("] [CORE] the last line\n"));
}

}  // namespace
}  // namespace pelio::test
