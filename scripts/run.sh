#!/usr/bin/env bash
# Sets up, builds and starts the client on its defaults: the desktop window when a display is
# there, otherwise the headless back end with its loopback bridge (it prints the address to open).
# Unless PELIO_OSS_LINKS names a backend already, the stand-in account panel starts beside the
# client on 127.0.0.1 (the client finds it through PELIO_OSS_LINKS), a demo account is printed so
# a new user can sign in at once, and the stand-in stops when the client ends.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
bin="${PELIO_BUILD_DIR:-$here/build}/bin"
pelio="$bin/pelio"
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the loopback bridge instead of the desktop window"
  args=(--serve "$@")
fi

if [ -n "${PELIO_OSS_LINKS:-}" ]; then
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
"$pelio" "${args[@]}"
