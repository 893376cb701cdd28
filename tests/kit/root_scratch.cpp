#include "kit/root_scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/file_access.h"

namespace pelio::test {
namespace {

std::filesystem::path made_folder;
pid_t maker = 0;

// Children forked by the tests end with _exit and never get here; one that exits normally
// leaves the folder to its parent.
void remove_made_folder() {
  if (::getpid() != maker) return;
  std::error_code ec;
  std::filesystem::remove_all(made_folder, ec);
}

std::filesystem::path make_in(const std::filesystem::path& base) {
  std::string name = (base / "pelio-tests.XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return {};
  // Open to read and enter, so that a test's other accounts (and their cores) can run what lies
  // in it; only root may change it.
  ::chmod(name.c_str(), 0755);
  return name;
}

std::filesystem::path make_scratch() {
  if (::geteuid() == 0) {
    // /run is root's, closed to others and cleared at every boot; /var/lib where it is not.
    for (const char* base : {"/run", "/var/lib"}) {
      if (!platform::check_root_only_path(base)) continue;
      if (auto made = make_in(base); !made.empty() && platform::check_root_only_path(made)) return made;
    }
  }
  auto made = make_in(std::filesystem::temp_directory_path());
  if (made.empty()) throw std::runtime_error("no folder could be made for the tests' cores");
  return made;
}

}  // namespace

std::filesystem::path root_only_scratch() {
  static std::once_flag once;
  std::call_once(once, [] {
    made_folder = make_scratch();
    maker = ::getpid();
    std::atexit(remove_made_folder);
  });
  return made_folder;
}

}  // namespace pelio::test
