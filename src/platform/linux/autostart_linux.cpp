// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/pelio.desktop (~/.config when the
// variable is unset or not absolute), which desktops start at log-on.

#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/linux/autostart_entry.h"

namespace pelio::platform {
namespace {

constexpr const char* entry_file_name = "pelio.desktop";
// Far more than an entry holds; what lies beyond is not read.
constexpr std::size_t max_entry_bytes = 64 * 1024;

std::expected<std::filesystem::path, std::string> entry_path() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected("neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base / "autostart" / entry_file_name;
}

}  // namespace

namespace {

std::expected<void, std::string> write_entry(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) {
  const auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Written beside and renamed over, so a desktop reading at log-on never sees half a file.
  const std::filesystem::path partial = path->string() + ".tmp";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << autostart_desktop_entry(executable.string(), args);
    if (!out.flush()) return std::unexpected("cannot write " + partial.string());
  }
  std::filesystem::rename(partial, *path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& args) {
  auto written = write_entry(executable, args);
  if (!written) return std::unexpected("Failed to add auto start entry: " + written.error());
  return {};
}

std::expected<void, std::string> remove_autostart_entry() {
  // Without a configuration folder there is no place an entry could be, nor one the desktop reads.
  const auto path = entry_path();
  if (!path) return {};
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected("Failed to remove auto start entry: " + ec.message());
  return {};
}

std::expected<bool, std::string> autostart_entry_enabled() {
  const auto path = entry_path();
  if (!path) return std::unexpected("Failed to query auto start entry: " + path.error());
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected("Failed to query auto start entry: " + ec.message());
  // Something that is no file (a folder, a pipe) is there all the same; it holds no keys.
  if (status.type() != std::filesystem::file_type::regular) return true;
  std::ifstream in(*path, std::ios::binary);
  std::string text(max_entry_bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || (!in && !in.eof())) return std::unexpected("Failed to query auto start entry: cannot read " + path->string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  return !autostart_entry_disabled(text);
}

}  // namespace pelio::platform
