/*
 * Remembers window positions in a JSON file, one entry per window label, and fits a window's size
 * and place to the screen. Loading leaves out what it cannot use, so a missing or damaged file
 * means no saved position rather than an error. Saving reads the file first and replaces one
 * label's entry, which keeps those of the other windows. The geometry functions at the end work on
 * their arguments alone.
 */
#include "shell/window_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h"
#include "utils/log.h"
#include "utils/private_file.h"

namespace pelio {
namespace {

constexpr std::string_view log_target = "pelio_lib::shell::window_state";

// Nothing is read from a folder that is not the account's own (a planted link, another
// account's folder), nor a file there that is not (read_own_file): no position, as for a missing
// file.
nlohmann::ordered_json read_state(const std::filesystem::path& file) {
  if (!check_private_folder(file.parent_path())) return nlohmann::ordered_json::object();
  const OwnFileRead read = read_own_file(file);
  if (read.found != OwnFileRead::Found::Content) return nlohmann::ordered_json::object();
  // The last argument turns parse exceptions off: broken text comes back as a discarded value,
  // which the next line turns into an empty state.
  auto parsed = nlohmann::ordered_json::parse(read.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

bool is_int(const nlohmann::ordered_json& value) { return value.is_number_integer(); }

}  // namespace

std::map<std::string, WindowPosition> load_window_positions(const std::filesystem::path& file) {
  std::map<std::string, WindowPosition> positions;
  const auto state = read_state(file);
  for (const auto& [label, entry] : state.items()) {
    // Reading a key of a const object requires that it exists, so both are checked first.
    if (!entry.is_object() || !entry.contains("x") || !entry.contains("y")) continue;
    if (!is_int(entry["x"]) || !is_int(entry["y"])) continue;
    // Read wide and narrowed to int only after the range check, so 4294967296 is dropped instead
    // of wrapping to 0.
    const auto x = entry["x"].get<long long>();
    const auto y = entry["y"].get<long long>();
    // Positions far outside any screen are the mark of a damaged file.
    if (x < -100000 || x > 100000 || y < -100000 || y > 100000) continue;
    positions[label] = {static_cast<int>(x), static_cast<int>(y)};
  }
  return positions;
}

std::optional<WindowPosition> load_window_position(const std::filesystem::path& file, std::string_view label) {
  auto positions = load_window_positions(file);
  auto it = positions.find(std::string(label));
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

bool save_window_position(const std::filesystem::path& file, std::string_view label, WindowPosition position) {
  auto state = read_state(file);
  state[std::string(label)] = {{"x", position.x}, {"y", position.y}};
  // Made and checked as the account's own, as every folder of the client's.
  if (auto made = create_private_folder(file.parent_path()); !made) {
    log_warn(log_target, "Failed to save window state", {{"error", made.error()}});
    return false;
  }
  auto written = write_file_atomic(file, state.dump(), std::filesystem::perms(0644));
  if (!written) {
    log_warn(log_target, "Failed to save window state", {{"error", written.error()}});
    return false;
  }
  return true;
}

WindowSize opening_window_size(std::optional<WindowSize> saved, WindowSize declared, std::optional<WindowSize> screen) {
  // A saved size counts only as a whole: 800x0 gives way to the declared size.
  WindowSize size = saved && saved->width > 0 && saved->height > 0 ? *saved : declared;
  if (screen && screen->width > 0 && screen->height > 0) {
    size.width = std::min(size.width, screen->width);
    size.height = std::min(size.height, screen->height);
  }
  return size;
}

ScreenRect keep_inside_work_area(ScreenRect window, ScreenRect area) {
  if (area.width <= 0 || area.height <= 0 || window.width <= 0 || window.height <= 0) return window;
  // Shrinking comes first: std::clamp needs its upper bound no lower than its lower one, which
  // holds once the window fits the area. In an area 1920 wide from x 0, an 800-wide window at x
  // 1800 moves to 1120.
  window.width = std::min(window.width, area.width);
  window.height = std::min(window.height, area.height);
  window.x = std::clamp(window.x, area.x, area.x + area.width - window.width);
  window.y = std::clamp(window.y, area.y, area.y + area.height - window.height);
  return window;
}

}  // namespace pelio
