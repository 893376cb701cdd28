#!/usr/bin/env bash
# Sets up, builds and starts the client on its defaults.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
exec "${PELIO_BUILD_DIR:-$here/build}/bin/pelio" --serve "$@"
