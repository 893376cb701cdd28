#pragma once
// A folder for the tests' cores that the helper service must accept: it and every folder above
// it belong to root and are closed to others, wherever the checkout lies (the service rightly
// refuses a core below a folder another account may change, and the checkout's own folders are
// the user's choice). Made once per test program, under /run, and removed when the program ends.

#include <filesystem>

namespace pelio::test {

// The folder: root's alone all the way up when this process runs as root; otherwise (the tests
// that need it then skip) a private folder under the system's temporary folder.
std::filesystem::path root_only_scratch();

}  // namespace pelio::test
