#pragma once
// The folders under the data folder that this run refused (a link, not a folder, or another
// account's folder), kept so the page can say so on the screen: a refused log folder or web view
// storage otherwise shows only in a log nobody reads, or in none at all.

#include <filesystem>
#include <string>
#include <vector>

namespace pelio {

enum class FolderRefusal { Link, ForeignOwner };

struct RefusedFolder {
  std::string path;
  FolderRefusal reason;
  bool operator==(const RefusedFolder&) const = default;
};

// Records one refusal; the same path is kept once (its latest reason).
void note_refused_folder(const std::filesystem::path& folder, FolderRefusal reason);

// Every refusal of this run, in the order they first happened.
std::vector<RefusedFolder> refused_folders();

// For tests: forgets every refusal.
void clear_refused_folders();

}  // namespace pelio
