#!/usr/bin/env bash
# The Windows build: cross-compiles the platform layer, the helper service and their tests with
# MinGW-w64 into build-windows/ and runs the tests under Wine, in a Wine prefix of its own inside
# that folder (no display needed). Ends with the line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${PELIO_WINDOWS_BUILD_DIR:-$here/build-windows}"
mkdir -p "$build_dir"

# libyaml for the YAML layer: Debian's source package, built below with the MinGW toolchain like
# everything else. apt fetches it with source lists and indexes of its own under the build folder
# (the machine's Debian archives, as source entries), so nothing outside the checkout changes; it
# is fetched once and kept there.
libyaml_dir="$build_dir/third_party/libyaml"
fetch_libyaml() {
  local apt_dir="$libyaml_dir/apt"
  rm -rf "$libyaml_dir"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$libyaml_dir/source"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" > "$apt_dir/sources/$(basename "$f").list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources/$(basename "$f")"
  done
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
                     -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
  [ "$(id -u)" -eq 0 ] && apt_options+=(-o APT::Sandbox::User=root)
  # A source list the machine has without sources fails alone; what matters is the package.
  apt-get "${apt_options[@]}" update > "$libyaml_dir/apt-update.log" 2>&1
  if ! (cd "$libyaml_dir/source" && apt-get "${apt_options[@]}" source libyaml) > "$libyaml_dir/apt-source.log" 2>&1; then
    cat "$libyaml_dir/apt-update.log" "$libyaml_dir/apt-source.log"
    echo "test-windows: cannot fetch Debian's source package libyaml (needs dpkg-dev and a Debian archive in the apt sources)"
    return 1
  fi
  local unpacked
  unpacked="$(ls -d "$libyaml_dir"/source/*/include/yaml.h | head -n 1)"
  mv "${unpacked%/include/yaml.h}" "$libyaml_dir/src"
  rm -rf "$libyaml_dir/source" "$apt_dir"
}
if [ ! -f "$libyaml_dir/src/include/yaml.h" ] && ! fetch_libyaml; then
  echo "0 passed, 1 failed"
  exit 1
fi

werror=OFF
[ -n "${CI:-}" ] && werror=ON
[ "${PELIO_WERROR:-}" = "1" ] && werror=ON
if ! cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchains/mingw-w64.cmake" \
    -DPELIO_WERROR="$werror" -DPELIO_LIBYAML_SOURCE="$libyaml_dir/src" > "$build_dir/configure.log" 2>&1; then
  cat "$build_dir/configure.log"
  echo "0 passed, 1 failed"
  exit 1
fi
if ! cmake --build "$build_dir" --parallel "$(nproc)"; then
  echo "0 passed, 1 failed"
  exit 1
fi

# Wine, headless: its own prefix, no debug output, no prompts for Mono or Gecko.
export WINEPREFIX="$build_dir/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine keeps its server's socket folder under TMPDIR (else a new /tmp/wine-XXXXXX each run): a
# folder of the build's own, removed at the end.
export TMPDIR="$build_dir/wine-tmp"
mkdir -p "$TMPDIR"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i > "$build_dir/wineboot.log" 2>&1 || { cat "$build_dir/wineboot.log"; echo "0 passed, 1 failed"; exit 1; }
fi
# One Wine server for the whole run, kept up between the test programs (a new one for every
# test would set up the prefix's system services again each time). It and everything it runs,
# the installed service included, are ended at the end whatever happens; one left from an
# earlier run is ended first. `wineserver -p` returns once its server listens (the server goes
# on by itself): started in the background, the first program could come first and bring up a
# server of its own that ends a few seconds after each program, and the persistent one would
# find its place taken.
wineserver -k 2>/dev/null
trap 'wineserver -k 2>/dev/null; rm -rf "$TMPDIR"' EXIT
if ! wineserver -p > "$build_dir/wineserver.log" 2>&1; then
  cat "$build_dir/wineserver.log"
  echo "test-windows: the Wine server of the run did not start"
  echo "0 passed, 1 failed"
  exit 1
fi
# The prefix's system services start with the first program and keep its output streams open:
# started here, they hold none of the tests' streams.
wine cmd /c exit > /dev/null 2>&1 < /dev/null

log="$build_dir/ctest.log"
(cd "$build_dir" && ctest --output-on-failure --timeout 300) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [ -z "$summary" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
failed=$(echo "$summary" | sed -E 's/.*, ([0-9]+) tests failed.*/\1/')
# Tests Wine did not start, twice (scripts/wine-run.sh): CTest lists them as not run. They did
# not fail, and they did not pass either.
not_started=$(sed -n '/^The following tests did not run:/,/^$/{s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p}' "$log")
skipped=0
if [ -n "$not_started" ]; then
  skipped=$(echo "$not_started" | wc -l)
  echo "$not_started" | sed 's/^/NOT STARTED: /; s/$/ (wine did not start the test program)/'
fi
if [ "$skipped" -gt 0 ]; then
  echo "$((total - failed - skipped)) passed, $failed failed, $skipped not started (wine did not start them)"
else
  echo "$((total - failed)) passed, $failed failed"
fi
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$skipped" -eq 0 ]
