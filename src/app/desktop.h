#pragma once

namespace pelio {

// Runs the desktop client (window, tray, single instance) until it quits; the result is the
// process exit code.
int run_desktop(int argc, char** argv);

// The desktop window lives in a part of its own, loaded by run_desktop() only: the toolkit, the
// web engine and everything they start are never mapped by `pelio --serve`. The part is looked
// for beside the program (a build tree) and then in ../lib/pelio (an installed tree).
inline constexpr const char* desktop_part_name = "pelio-desktop";
inline constexpr const char* desktop_part_folder = "../lib/pelio";
inline constexpr const char* desktop_part_entry = "pelio_desktop_main";

}  // namespace pelio

// The part's entry; it has run_desktop()'s contract.
extern "C" int pelio_desktop_main(int argc, char** argv);
