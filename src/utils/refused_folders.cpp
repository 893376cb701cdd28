#include "utils/refused_folders.h"

#include <algorithm>
#include <mutex>

#include "utils/file.h"

namespace pelio {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<RefusedFolder> folders;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void note_refused_folder(const std::filesystem::path& folder, FolderRefusal reason) {
  Registry& r = registry();
  std::string path = path_to_text(folder);
  const std::lock_guard lock(r.mutex);
  auto found = std::find_if(r.folders.begin(), r.folders.end(), [&](const RefusedFolder& f) { return f.path == path; });
  if (found != r.folders.end()) {
    found->reason = reason;
    return;
  }
  // A folder refused again and again (each connect tries the core's folder) is one entry; the
  // number of distinct folders the client enters is small and fixed.
  r.folders.push_back(RefusedFolder{std::move(path), reason});
}

std::vector<RefusedFolder> refused_folders() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.folders;
}

void clear_refused_folders() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.folders.clear();
}

}  // namespace pelio
