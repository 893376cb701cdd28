#pragma once
// The folder the helper service gives an account's core holds what that core (and on a machine
// without the service's own mount namespace, any process of the account) writes: on Linux it is
// a small file system of its own, so nothing written there can fill the machine's /run, and
// removing it takes everything in it at once, however deep, and whatever still has it open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace pelio::platform {

// Mounts a file system of at most `bytes`, and `entries` files and folders, over the empty
// folder `folder` (root's, mode 0700; nothing in it can be run, no device opened). Linux only;
// Windows: nothing (the folder stays as it is). The mount is undone by remove_account_tree.
std::expected<void, std::error_code> bound_folder(const std::filesystem::path& folder, std::uint64_t bytes,
                                                  std::uint64_t entries);

// Places the service's own `file` at `at` (which must not exist) without the account's core being
// able to change or remove it, and without a copy where one can be spared: a hard link on the
// same file system; on Linux a read-only bind of the file otherwise (its place in a bound
// folder); a copy as the last resort.
std::expected<void, std::error_code> place_read_only(const std::filesystem::path& file, const std::filesystem::path& at);

}  // namespace pelio::platform
