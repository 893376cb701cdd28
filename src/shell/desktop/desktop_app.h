#pragma once
// The desktop client: a GTK application with the frameless window "main", the tray icon and a
// single instance per data folder. run_app() assembles it, builds the application context on a
// thread with an 8 MiB stack and hands the main thread to the GTK event loop.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace pelio::desktop {

// Runs the desktop client until it quits; the result is the process exit code.
int run_app(int argc, char** argv);

// The data folder of this user: ${XDG_DATA_HOME:-~/.local/share}/com.tesk.Pelio.
std::filesystem::path desktop_data_dir();

// The application's bus name, keyed on the data folder: launches with the same folder are one
// instance, launches with different folders (another XDG_DATA_HOME) are not.
std::string application_id_for(const std::filesystem::path& data_dir);

// The tray icon compiled into the program (PNG, 512 x 512 RGBA).
std::span<const std::uint8_t> tray_icon_png();

}  // namespace pelio::desktop
