#!/usr/bin/env bash
# Sets up, builds and runs every test; ends with the line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh || exit 1
PELIO_WERROR=1 bash scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }
build_dir="${PELIO_BUILD_DIR:-$here/build}"

passed=0
failed=0
# Windows tests Wine did not start (scripts/wine-run.sh): neither passed nor failed.
not_started=0
status=0

# C++ tests through CTest, all cores.
ctest_log="$build_dir/ctest.log"
(cd "$build_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300) 2>&1 | tee "$ctest_log"
ctest_status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
if [ -n "$summary" ]; then
  total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
  nfail=$(echo "$summary" | sed -E 's/.*, ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
else
  failed=$((failed + 1))
fi
[ "$ctest_status" -eq 0 ] || status=1

# Script tests of the web UI and the end-to-end checks, when present.
if [ -x "$here/scripts/test-web.sh" ]; then
  web_log="$build_dir/web-tests.log"
  bash "$here/scripts/test-web.sh" 2>&1 | tee "$web_log"
  web_status=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$web_log" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
    failed=$((failed + $(echo "$line" | sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/')))
  else
    failed=$((failed + 1))
  fi
  [ "$web_status" -eq 0 ] || status=1
fi

# The Windows build of the service and the platform layer, run under Wine, when present.
if [ -x "$here/scripts/test-windows.sh" ]; then
  windows_log="$build_dir/windows-tests.log"
  bash "$here/scripts/test-windows.sh" 2>&1 | tee "$windows_log"
  windows_status=${PIPESTATUS[0]}
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$windows_log" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
    failed=$((failed + $(echo "$line" | sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/')))
    if [[ "$line" =~ ([0-9]+)\ not\ started ]]; then not_started=$((not_started + BASH_REMATCH[1])); fi
  else
    failed=$((failed + 1))
  fi
  [ "$windows_status" -eq 0 ] || status=1
fi

# The failed tests again by name, last, where the end of the log shows them.
for log in "$ctest_log" "${web_log:-}" "${windows_log:-}"; do
  [ -n "$log" ] && [ -f "$log" ] || continue
  sed -n '/^The following tests FAILED:/,/^Errors while running CTest/{s/^[[:space:]]*[0-9]* - /FAILED: /p}' "$log"
  grep -E '^(FAILED|NOT STARTED): ' "$log"
done | sort -u
if [ "$not_started" -gt 0 ]; then
  echo "$passed passed, $failed failed, $not_started not started (wine did not start them)"
  status=1
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ] || status=1
exit $status
