#!/usr/bin/env bash
# Configures and builds everything into build/ with all cores. Run again, it rebuilds only what
# changed: the web UI only when something in web/ is newer than its last build, and the warnings
# setting is left as the build folder has it unless CI or PELIO_WERROR (1 or 0) asks otherwise,
# so `scripts/test.sh` (warnings as errors) and `scripts/run.sh` share one build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build_dir="${PELIO_BUILD_DIR:-$here/build}"
werror=""
[ -n "${CI:-}" ] && werror=ON
[ "${PELIO_WERROR:-}" = "1" ] && werror=ON
[ "${PELIO_WERROR:-}" = "0" ] && werror=OFF
configure_args=()
[ -n "$werror" ] && configure_args+=("-DPELIO_WERROR=$werror")

if [ -d "$here/web" ] && [ -f "$here/web/package.json" ]; then
  # Vite writes every output file afresh, and the program embeds them: an unchanged web UI is
  # not built again, or every run would recompile and relink the program. Folders count too: a
  # file taken away changes only its folder.
  stamp="$build_dir/web-build.stamp"
  if [ ! -f "$stamp" ] || [ ! -f "$here/web/dist/index.html" ] || [ -n "$(find "$here/web" \( -path "$here/web/node_modules" -o -path "$here/web/dist" \) -prune \
        -o -newer "$stamp" -print -quit)" ]; then
    # The output folder is made before the stamp: making it changes web/ itself, which would
    # then look newer than the stamp and build the pages (and relink the program) again.
    mkdir -p "$build_dir" "$here/web/dist"
    touch "$stamp.new"  # an edit made while the pages build is newer than the stamp
    (cd "$here/web" && npm run --silent build)
    mv "$stamp.new" "$stamp"
  fi
fi
cmake -S "$here" -B "$build_dir" -G Ninja "${configure_args[@]}" > "$build_dir.configure.log" 2>&1 || {
  cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" --parallel "$(nproc)"
