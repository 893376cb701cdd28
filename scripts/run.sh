#!/usr/bin/env bash
# Sets up, builds and starts the client on its defaults: the desktop window when a display is
# there, otherwise the headless back end with its loopback bridge (it prints the address to open).
# Unless PELIO_OSS_LINKS names a backend already, the stand-in account panel starts beside the
# client on 127.0.0.1 (the client finds it through PELIO_OSS_LINKS), a demo account is printed so
# a new user can sign in at once, and the stand-in stops when the client ends.
# One line per stage: the build's own output goes to a log file beside the build folder and is
# shown only when the build fails. The build keeps the folder's configuration (the one
# scripts/test.sh left, for one), so after the tests nothing is built again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${PELIO_BUILD_DIR:-$here/build}"
echo "run: checking the packages the build needs"
bash "$here/scripts/setup.sh"
build_log="$build_dir.build.log"
echo "run: building (output in $build_log)"
if ! bash "$here/scripts/build.sh" > "$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "run: the build failed; its whole output is in $build_log" >&2
  exit 1
fi
bin="$build_dir/bin"
pelio="$bin/pelio"
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  serving=""
  for arg in "$@"; do
    [ "$arg" = "--serve" ] && serving=yes
  done
  if [ -z "$serving" ]; then
    echo "run: no display found; starting the loopback bridge instead of the desktop window"
    args=(--serve "$@")
  fi
fi

if [ -n "${PELIO_OSS_LINKS:-}" ]; then
  echo "run: starting $pelio"
  exec "$pelio" "${args[@]}"
fi

panel_out="$(mktemp -d)"
"$bin/pelio-panel-double" > "$panel_out/out.txt" 2> "$panel_out/err.txt" &
panel_pid=$!
stop_panel() {
  kill "$panel_pid" 2>/dev/null || true
  wait "$panel_pid" 2>/dev/null || true
  rm -rf "$panel_out"
}
trap stop_panel EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 100); do
  grep -q '^Demo account: ' "$panel_out/out.txt" 2>/dev/null && break
  if ! kill -0 "$panel_pid" 2>/dev/null; then
    cat "$panel_out/err.txt" >&2
    echo "run: the stand-in account panel did not start" >&2
    exit 1
  fi
  sleep 0.1
done
links="$(sed -n 's/^OSS links: //p' "$panel_out/out.txt")"
account="$(sed -n 's/^Demo account: //p' "$panel_out/out.txt")"
if [ -z "$links" ] || [ -z "$account" ]; then
  echo "run: the stand-in account panel did not start" >&2
  exit 1
fi
export PELIO_OSS_LINKS="$links"
echo "run: stand-in account panel on 127.0.0.1; sign in with the demo account:"
echo "run:   e-mail:   ${account%% / *}"
echo "run:   password: ${account#* / }"
echo "run: starting $pelio"
"$pelio" "${args[@]}"
