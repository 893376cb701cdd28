#pragma once
// Paths as UTF-8 text. A path built from a narrow string takes the bytes in the system's
// narrow encoding, which on Windows is the ANSI code page, not UTF-8: paths that arrive as
// UTF-8 text (from a client, a file) go through these instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelio {

std::filesystem::path path_from_utf8(std::string_view text);

// The path's text in UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace pelio
