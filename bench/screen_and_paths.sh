#!/usr/bin/env bash
# One run of the figures of a client at rest and on its busiest paths, against their floors:
#   - idle CPU of the sign-in and home screens (connected or not) in headless Chromium and in the
#     desktop window, against the minimal one-form page (idle_cpu.mjs);
#   - a click in the window against headless Chromium (window_click.mjs);
#   - connect and switch at 20,000 nodes against 1,000, and the client's CPU in a delay test of
#     20,000 nodes (large_subscription.mjs);
#   - the browser's first screen against the one-form page (web_first_screen_time.mjs).
# Prints the load average before each part. A test-profile build; needs xvfb-run, dbus-run-session,
# gdbus, Debian's chromium and a C compiler with the X11 and XTEST headers (the window click's
# input tool, built for the run in a scratch folder). Pin it for steadier figures: taskset -c 8-14 bash ...
#
# Usage: bash bench/screen_and_paths.sh [build folder] [rounds of the idle screens (3)]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
rounds="${2:-3}"
if [ -z "${PELIO_BENCH_INSIDE:-}" ]; then
  PELIO_BENCH_INSIDE=1 exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$build" "$rounds"
fi
load() { echo "== $1 (load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
load "idle screens"
node "$here/bench/idle_cpu.mjs" "$build" --rounds "$rounds" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
load "window click"
node "$here/bench/window_click.mjs" "$build" 30 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
load "connect, switch and delay test at 1,000 and 20,000 nodes"
node "$here/bench/large_subscription.mjs" "$build" --sizes 1000,20000 --retests 0 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
load "first screen"
PELIO_BUILD_DIR="$build" node "$here/bench/web_first_screen_time.mjs" 15 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
load "end"
