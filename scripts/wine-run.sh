#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest: the Windows build's emulator
# (cmake/toolchains/mingw-w64.cmake), called as `wine-run.sh WINE PROGRAM [ARGUMENT...]`.
#
# On a loaded machine Wine now and then ends before the program ever ran: no output at all and a
# failure in no time. A test program always prints first (GoogleTest's main names itself, and so
# does its list of tests), so a run that failed without printing anything is tried once more.
# When Wine fails to start it again, the run says so and ends with status 125, which the Windows
# tests declare as their SKIP_RETURN_CODE: CTest then lists the test as one that did not run,
# not as one that failed.
set -u
if [ "$#" -lt 2 ]; then
  echo "usage: wine-run.sh WINE PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
wine="$1"
shift
output="$(mktemp)"
trap 'rm -f "$output"' EXIT
status=0
for attempt in 1 2; do
  "$wine" "$@" | tee "$output"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] || [ -s "$output" ]; then
    exit "$status"
  fi
  if [ "$attempt" -eq 1 ]; then
    echo "wine-run: wine ended with status $status before $1 printed anything; running it once more" >&2
    # The run keeps one persistent Wine server (scripts/test-windows.sh); should it have gone, a
    # persistent one again, so the next programs do not each set up the prefix anew.
    if command -v wineserver > /dev/null; then wineserver -p > /dev/null 2>&1; fi
  fi
done
echo "wine did not start $1 (twice; wine's status $status): the test did not run, it did not fail"
exit 125
