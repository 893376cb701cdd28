#pragma once
// The search for the core executable with every input spelled out, for tests; the rest of the
// client calls find_mihomo_binary (core/manager.h).

#include <filesystem>
#include <optional>

#include "core/manager.h"

namespace pelio {

struct BinarySearch {
  BinarySearchForm form = BinarySearchForm::Commands;
  // The folder of the running program; nullopt: it could not be determined.
  std::optional<std::filesystem::path> program_folder;
  // Whether the development folders are searched after the program's own (development builds).
  bool development = false;
};

// The search as the build and the running program define it.
BinarySearch default_binary_search(BinarySearchForm form);

// The details of a core that was not found: where it belongs, as the README places it.
std::string core_placement_text(const std::filesystem::path& program_folder);

// Fails with CoreBinaryNotFound, whose details are core_placement_text of the program folder.
Result<std::filesystem::path> find_mihomo_binary_with(const BinarySearch& search);

}  // namespace pelio
