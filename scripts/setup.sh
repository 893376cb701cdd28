#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Idempotent: when everything is already there it only checks and says nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libidn2-dev libboost-dev libcpp-httplib-dev nlohmann-json3-dev
  libyaml-dev libspdlog-dev libfmt-dev libssl-dev
  libmaxminddb-dev libzip-dev libbrotli-dev zlib1g-dev libicu-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev lld
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev libxtst-dev uuid-dev
  libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas
  xvfb xauth dbus dbus-x11 at-spi2-core desktop-file-utils lintian
  nodejs chromium python3 curl fonts-noto-cjk fonts-noto-color-emoji
  g++-mingw-w64-x86-64 googletest wine wine64 dpkg-dev
)

# One look at the package database for all of them (one call per package costs seconds on a
# busy machine, at every run).
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '$NF == "installed" {print $1}' || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p" <<< "$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm comes with the machine's Node.js; Debian's own package is the fallback.
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# Source data of the shipped country database (converted into bin/geoip.metadb by the build),
# from the committed lock file.
if [ ! -d "$here/third_party/geo/node_modules" ] || [ "$here/third_party/geo/package-lock.json" -nt "$here/third_party/geo/node_modules/.package-lock.json" ]; then
  (cd "$here/third_party/geo" && npm ci --no-audit --no-fund --loglevel=error)
fi

# npm packages of the web UI, from the committed lock file.
if [ -f "$here/web/package-lock.json" ]; then
  if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
    (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
