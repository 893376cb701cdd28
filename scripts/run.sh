#!/usr/bin/env bash
# Sets up, builds and starts the client on its defaults: the desktop window when a display is
# there, otherwise the headless back end with its loopback bridge (it prints the address to open).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
pelio="${PELIO_BUILD_DIR:-$here/build}/bin/pelio"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$pelio" "$@"
fi
echo "run: no display found; starting the loopback bridge instead of the desktop window"
exec "$pelio" --serve "$@"
