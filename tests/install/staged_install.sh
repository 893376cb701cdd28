#!/usr/bin/env bash
# The installed layout, the helper service of an installed tree and the Debian package, from the
# existing build (nothing is built again):
#   1. `cmake --install` with DESTDIR into a staged tree under /usr: exactly the expected files,
#      bin/pelio a link into lib/pelio, a desktop entry that desktop-file-validate accepts;
#   2. the stand-in core placed as the installed core, the tree owned by root (run as root only;
#      skipped otherwise), and in a mount namespace of our own (private /run and /var/log, so the
#      service's socket is a temporary one) the staged `pelio-service run` switching TUN on and
#      off for a throw-away account (whose core runs as that account) and for root
#      (pelio-staged-tun-check);
#   3. scripts/package.sh --no-build, then the package's file list (dpkg-deb -c) and control
#      file (dpkg-deb -f).
#
#   staged_install.sh <build folder> <pelio-staged-tun-check> <pelio-core-double>
#   staged_install.sh --inside <staged program folder> <pelio-staged-tun-check> <work folder>
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  # In the mount namespace, as root: a /run, a /var/log and a unit folder nobody else sees.
  program_dir="$2"
  work="$4"
  # The work folder lies in /run: the new /run is made inside it, given the work folder at its
  # own path, and only then moved over /run.
  fresh_run="$work/fresh-run"
  mkdir -m 0755 "$fresh_run"
  mount -n -t tmpfs -o mode=0755 pelio-run "$fresh_run"
  case "$work" in
    /run/*)
      mkdir -p -m 0755 "$fresh_run/${work#/run/}"
      mount -n --bind "$work" "$fresh_run/${work#/run/}"
      ;;
  esac
  mount -n --move "$fresh_run" /run
  mount -t tmpfs -o mode=0755 pelio-log /var/log
  mkdir -p /etc/systemd/system
  mount -t tmpfs -o mode=0755 pelio-units /etc/systemd/system
  # The installed service registers itself: a unit that starts the installed program. systemd
  # is a stand-in here that answers every systemctl call.
  mkdir -p /run/systemd/system "$work/bin"
  printf '#!/bin/sh\necho "$*" >> "%s/systemctl.log"\n' "$work" > "$work/bin/systemctl"
  chmod 0755 "$work/bin/systemctl"
  # A copy in a folder its group may change is not registered: whoever can replace it there would
  # run as root at the next start.
  mkdir -m 0775 "$work/open"
  cp "$program_dir/pelio-service" "$work/open/pelio-service"
  if PATH="$work/bin:$PATH" "$work/open/pelio-service" install > "$work/install-open.out" 2>&1; then
    cat "$work/install-open.out"; echo "FAILED: a program in a folder others can change was registered"; exit 1
  fi
  if ! grep -qF "Refusing to register a program other accounts than root can change: $work/open" "$work/install-open.out" ||
     [ -e /etc/systemd/system/Pelio_service.service ]; then
    cat "$work/install-open.out"; echo "FAILED: the refusal of a program others can change"; exit 1
  fi
  echo "ok: a program in a folder others can change is not registered"
  PATH="$work/bin:$PATH" "$program_dir/pelio-service" install > "$work/install-service.out" 2>&1 || {
    cat "$work/install-service.out"; echo "FAILED: pelio-service install"; exit 1; }
  unit=/etc/systemd/system/Pelio_service.service
  if grep -qxF "ExecStart=\"$program_dir/pelio-service\"" "$unit"; then
    echo "ok: the unit starts the installed service"
  else
    cat "$unit"; echo "FAILED: the unit does not start $program_dir/pelio-service"; exit 1
  fi
  rm "$unit"
  # A throw-away account switches TUN through the service too: its core must run as that
  # account. It shares the real account files, so it goes whatever happens.
  account="pelio-staged-$$"
  useradd -M -N -s /usr/sbin/nologin "$account" > /dev/null 2>&1 || { echo "FAILED: useradd $account"; exit 1; }
  trap 'userdel "$account" > /dev/null 2>&1 || true' EXIT
  "$3" "$program_dir" "$work" "$(id -u "$account")"
  exit $?
fi

build_dir="$(cd "$1" && pwd)"
checker="$2"
core_double="$3"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# In a folder of root's alone all the way up rather than the shared temporary folder or the
# build folder (whose folders above are the user's choice): the service runs the installed core
# only when every folder above it is root's alone. Without root the service is not run, and the
# system's temporary folder serves.
if [ "$(id -u)" -eq 0 ]; then
  work="$(mktemp -d /run/pelio-staged.XXXXXX)"
else
  work="$(mktemp -d)"
fi
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# 1. The staged tree.
root="$work/root"
DESTDIR="$root" cmake --install "$build_dir" --prefix /usr > "$work/install.log" 2>&1 || {
  cat "$work/install.log"; echo "FAILED: cmake --install"; exit 1; }
expected=(
  usr/bin/pelio
  usr/lib/pelio/pelio
  usr/share/applications/pelio.desktop
  usr/share/icons/hicolor/512x512/apps/pelio.png
)
# Beside the program: the external binaries the application context declares, as the program
# itself holds them. Each is installed, but a proxy core only when a real one was put beside
# pelio (with its site database); the stand-in never is.
declared="$("$checker" --external-binaries)" || fail "the checker cannot list the declared external binaries"
[ -n "$declared" ] || fail "the application context declares no external binaries"
for binary in $declared; do
  if [ -f "$build_dir/bin/$binary.is-core-double" ] || { [ "$binary" = mihomo ] && [ ! -f "$build_dir/bin/mihomo" ]; }; then
    continue
  fi
  expected+=("usr/lib/pelio/$binary")
  [ "$binary" = mihomo ] && [ -f "$build_dir/bin/geosite.dat" ] && expected+=(usr/lib/pelio/geosite.dat)
done
[ -f "$build_dir/bin/geoip.metadb" ] && expected+=(usr/lib/pelio/geoip.metadb)
[ -f "$build_dir/bin/pelio-desktop.so" ] && expected+=(usr/lib/pelio/pelio-desktop.so)
# --- Documents of the installation: the manual pages and the copyright file. ---
expected+=(usr/share/man/man1/pelio.1.gz usr/share/man/man8/pelio-service.8.gz usr/share/doc/pelio/copyright)
# --- (package_lifecycle.sh checks the package's own: changelog, maintainer scripts, life cycle.)
listed="$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)"
wanted="$(printf '%s\n' "${expected[@]}" | sort)"
[ "$listed" = "$wanted" ] || fail "installed files differ from the layout:
$(diff <(echo "$wanted") <(echo "$listed") || true)"
[ "$(readlink "$root/usr/bin/pelio")" = "../lib/pelio/pelio" ] || fail "bin/pelio is not a link to ../lib/pelio/pelio"
[ -x "$root/usr/lib/pelio/pelio" ] && [ -x "$root/usr/lib/pelio/pelio-service" ] || fail "the programs are not executable"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$root/usr/share/applications/pelio.desktop" || fail "desktop-file-validate"
else
  fail "desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)"
fi
grep -q 'test profile of build settings' "$work/install.log" ||
  grep -q 'is_test_profile = false' "$build_dir/generated/pelio/build_settings.h" ||
  fail "installing a test-profile build does not say so"
# Started through the link, the program finds its folder (and so its core) in lib/pelio.
"$root/usr/bin/pelio" --help 2>&1 | grep -q '^usage: pelio' || fail "pelio --help through bin/pelio"
echo "ok: staged tree laid out"

# 2. The installed service with the stand-in as the installed core.
install -m 0755 "$core_double" "$root/usr/lib/pelio/mihomo"
chmod -R go-w "$root"
if [ "$(id -u)" -ne 0 ]; then
  # In a user namespace the folders above the tree (/ first) belong to nobody, so the service
  # rightly refuses the core there.
  echo "skipped: the staged service needs root (it runs a core only below folders of root's alone)"
elif unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$root/usr/lib/pelio" "$checker" "$work" > "$work/service.log" 2>&1; then
  cat "$work/service.log"
else
  cat "$work/service.log"
  for file in service.out service.err; do
    [ -s "$work/$file" ] && { echo "--- $file"; cat "$work/$file"; }
  done
  fail "TUN on and off through the staged service"
fi

# The installed client, started through bin/pelio, finds its files in lib/pelio: the core (the
# stand-in, still in place) and the country database, which a core start copies into the data
# folder. Its configuration names free loopback ports, so nothing else's ports are touched.
home="$work/home"
data="$home/data/com.tesk.Pelio"
mkdir -p "$data/mihomo"
read -r controller mixed < <(python3 -c 'import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
printf 'external-controller: 127.0.0.1:%s\nsecret: staged-client-0123\nmixed-port: %s\nmode: rule\nrules:\n  - MATCH,DIRECT\n' \
  "$controller" "$mixed" > "$data/mihomo/config.yaml"
XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  PELIO_BRIDGE_TOKEN=staged-token GSETTINGS_BACKEND=memory \
  "$root/usr/bin/pelio" --serve --port 0 > "$work/client.out" 2> "$work/client.err" &
client=$!
address=""
for _ in $(seq 1 200); do
  address="$(sed -n 's|^Pelio bridge listening on \(http://127\.0\.0\.1:[0-9]*\)/$|\1|p' "$work/client.out")"
  [ -n "$address" ] && break
  kill -0 "$client" 2> /dev/null || break
  sleep 0.1
done
if [ -z "$address" ]; then
  cat "$work/client.out" "$work/client.err"
  fail "the installed client did not start"
else
  answer="$(curl -s --max-time 60 -H 'X-Pelio-Token: staged-token' -H 'Content-Type: application/json' \
    -d '{"cmd":"start_core"}' "$address/__bridge/invoke")"
  echo "$answer" | grep -q '"running":true' || fail "start_core of the installed client: $answer"
  if [ -f "$build_dir/bin/geoip.metadb" ]; then
    cmp -s "$data/geoip.metadb" "$root/usr/lib/pelio/geoip.metadb" || fail "the installed country database was not found"
  fi
  echo "ok: the installed client runs the installed core and finds its country database"
fi
kill -TERM "$client" 2> /dev/null || true
wait "$client" 2> /dev/null || true
rm "$root/usr/lib/pelio/mihomo"

# 3. The package.
package="$(PELIO_BUILD_DIR="$build_dir" PELIO_PACKAGE_DIR="$work/package" bash "$source_dir/scripts/package.sh" --no-build 2> "$work/package.err" | tail -n 1)" || true
if [ ! -f "$package" ]; then
  cat "$work/package.err"
  fail "scripts/package.sh built no package"
else
  contents="$(dpkg-deb -c "$package")"
  in_package="$(echo "$contents" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort)"
  # --- The package adds the Debian changelog to the installed layout. ---
  wanted_in_package="$(printf '%s\nusr/share/doc/pelio/changelog.Debian.gz\n' "$wanted" | sort)"
  [ "$in_package" = "$wanted_in_package" ] || fail "the package's files differ from the layout:
$(diff <(echo "$wanted_in_package") <(echo "$in_package") || true)"
  echo "$contents" | awk '{print $2}' | grep -qv '^root/root$' && fail "files in the package not owned by root/root"
  echo "$contents" | grep -q '\./usr/bin/pelio -> \.\./lib/pelio/pelio' || fail "the package's bin/pelio is no link"
  [ "$(dpkg-deb -f "$package" Package)" = "pelio" ] || fail "control: Package"
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
  # --- The package's version is the program's and the packaging's revision (1.2.0-1). ---
  package_version="$(dpkg-deb -f "$package" Version)"
  [ "${package_version%-*}" = "$version" ] || fail "control: Version $package_version is not $version-<revision>"
  [ "$(dpkg-deb -f "$package" Architecture)" = "$(dpkg --print-architecture)" ] || fail "control: Architecture"
  depends="$(dpkg-deb -f "$package" Depends)"
  for library in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3; do
    echo "$depends" | tr ',' '\n' | awk '{print $1}' | grep -qxF "$library" || fail "control: Depends lacks $library ($depends)"
  done
  [ -n "$(dpkg-deb -f "$package" Maintainer)" ] || fail "control: Maintainer"
  [ "$(dpkg-deb -f "$package" Installed-Size)" -gt 0 ] || fail "control: Installed-Size"
  if grep -q 'is_test_profile = true' "$build_dir/generated/pelio/build_settings.h"; then
    dpkg-deb -f "$package" Description | grep -q 'test profile' || fail "control: a test-profile package does not say so"
  fi
  echo "ok: package $(basename "$package") checked"
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "staged install, service and package: all held"
