/*
 * Finds the desktop part on disk, loads it and hands the command line to its entry, whose result
 * becomes the exit code. A failure on the way is reported on standard error and gives 1.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/desktop.h"
#include "platform/file_access.h"
#include "platform/program_part.h"

namespace pelio {

int run_desktop(int argc, char** argv) {
  const auto program = platform::current_executable_path();
  if (!program) {
    std::fprintf(stderr, "pelio: cannot find the program's own folder: %s\n", program.error().message().c_str());
    return 1;
  }
  const std::string file = platform::program_part_file_name(desktop_part_name);
  const std::filesystem::path folder = program->parent_path();
  // For a program in /opt/bin these are /opt/bin and /opt/lib/pelio, tried in that order.
  const std::vector<std::filesystem::path> places{folder / file, (folder / desktop_part_folder / file).lexically_normal()};
  for (const auto& place : places) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(place, error)) continue;
    auto entry = platform::load_program_part(place, desktop_part_entry);
    // A part that is found but does not load ends the search; the second place is not tried.
    if (!entry) {
      std::fprintf(stderr, "pelio: cannot load the desktop window: %s\n", entry.error().c_str());
      return 1;
    }
    return reinterpret_cast<decltype(&pelio_desktop_main)>(*entry)(argc, argv);
  }
  std::fprintf(stderr, "pelio: the desktop window (%s) is not installed beside the program or in %s; run `pelio --serve`\n",
               file.c_str(), (folder / desktop_part_folder).lexically_normal().c_str());
  return 1;
}

}  // namespace pelio
