#!/usr/bin/env bash
# Configures and builds everything into build/ with all cores.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="${PELIO_BUILD_DIR:-$here/build}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
[ "${PELIO_WERROR:-}" = "1" ] && werror=ON
if [ -d "$here/web" ] && [ -f "$here/web/package.json" ]; then
  (cd "$here/web" && npm run --silent build)
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DPELIO_WERROR="$werror" > "$build_dir.configure.log" 2>&1 || {
  cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" --parallel "$(nproc)"
