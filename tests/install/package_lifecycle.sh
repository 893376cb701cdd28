#!/usr/bin/env bash
# The Debian package's own checks and its life in a private root, from the existing build
# (scripts/package.sh --no-build; nothing is built again):
#   1. lintian reports no error; the programs are stripped; the manual pages and the changelog
#      are compressed as Debian keeps them, and the changelog's version is the package's;
#   2. the copyright file names every npm package the web UI ships and the country database's
#      source, with the licence their package.json declares;
#   3. dpkg installs, removes and purges the package in a private root (dpkg --root, the
#      maintainer scripts run there without chroot, under DPKG_ROOT) with what a running
#      installation leaves around it: the unit the helper service registered, its log folder and
#      state, a core and a site database the user placed, an account's data folder. Removing
#      takes the unit and every program, purging the log folder and the state; the user's core
#      and data stay; a unit registered by another installation stays;
#   4. as root, in a mount namespace of our own: the maintainer scripts on a machine where
#      systemd runs (stand-ins of its tools record the calls and keep the service's state) and
#      where it does not: removing stops the service, an upgrade restarts it when it runs.
#
#   package_lifecycle.sh <build folder>
#   package_lifecycle.sh --inside <work folder>
set -euo pipefail

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

unit_name=Pelio_service.service
# The unit as `pelio-service install` writes it for the packaged program (its ExecStart line is
# the one staged_install.sh checks the installed service writes).
write_unit() { # <unit folder> <program>
  mkdir -p "$1"
  printf '[Unit]\nDescription=Pelio Service\n\n[Service]\nType=notify\nExecStart="%s"\n' "$2" > "$1/$unit_name"
}

if [ "${1:-}" = "--inside" ]; then
  # In the mount namespace, as root: this machine's /run, /etc/systemd/system and /var/log are
  # private ones, and systemd's tools are stand-ins that record their arguments.
  work="$2"
  scripts="$work/scripts"
  mount -t tmpfs -o mode=0755 pelio-run /run
  mkdir -p /etc/systemd/system
  mount -t tmpfs -o mode=0755 pelio-units /etc/systemd/system
  mount -t tmpfs -o mode=0755 pelio-log /var/log
  mkdir -p "$work/bin"
  # The running service is the file "running": a stop ends it, a try-restart restarts it (a line
  # more) only when it runs, as systemd does.
  for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
    cat > "$work/bin/$tool" <<STAND_IN
#!/bin/sh
echo "$tool \$*" >> "$work/calls.log"
case "\$1" in
  stop) rm -f "$work/running" ;;
  try-restart) [ -e "$work/running" ] && echo restarted >> "$work/running" ;;
esac
exit "\${STAND_IN_EXIT:-0}"
STAND_IN
    chmod 0755 "$work/bin/$tool"
  done
  stage() {
    write_unit /etc/systemd/system /usr/lib/pelio/pelio-service
    mkdir -p /var/log/pelio-service /run/pelio-service/core-1000
    echo line > /var/log/pelio-service/pelio-service.log
  }
  run_script() { # <script> <arguments...>
    local script="$1"
    shift
    env -u DPKG_ROOT PATH="$work/bin:$PATH" sh "$scripts/$script" "$@"
  }
  # What dpkg runs on an upgrade from <old> to <new>, in its order (the package has no preinst).
  run_upgrade() { # <old> <new>
    run_script prerm upgrade "$2" && run_script postrm upgrade "$2" && run_script postinst configure "$1"
  }

  # systemd runs: stopped and disabled before the programs go, the unit removed and systemd
  # reloaded after; purge takes the log folder and the state.
  mkdir -p /run/systemd/system
  stage
  : > "$work/calls.log"
  run_script prerm remove || fail "prerm remove with systemd"
  run_script postrm remove || fail "postrm remove with systemd"
  expected="deb-systemd-invoke stop $unit_name
deb-systemd-helper disable $unit_name
systemctl --system daemon-reload"
  [ "$(cat "$work/calls.log")" = "$expected" ] || fail "the calls of remove with systemd:
$(cat "$work/calls.log")"
  [ -e "/etc/systemd/system/$unit_name" ] && fail "the unit outlives remove with systemd"
  [ -d /var/log/pelio-service ] || fail "remove took the log folder (purge does)"
  run_script postrm purge || fail "postrm purge with systemd"
  [ -e /var/log/pelio-service ] && fail "the log folder outlives purge"
  [ -e /run/pelio-service ] && fail "the service's state outlives purge"

  # Tools that fail (a unit already gone, systemd shutting down) fail no script.
  stage
  STAND_IN_EXIT=1 run_script prerm remove || fail "prerm remove when systemctl fails"
  STAND_IN_EXIT=1 run_script postrm remove || fail "postrm remove when systemctl fails"
  [ -e "/etc/systemd/system/$unit_name" ] && fail "the unit outlives remove when systemctl fails"

  # An upgrade restarts the running service, so the new program serves at once (the old one
  # would run every core until the next boot); the unit stays.
  stage
  : > "$work/calls.log"
  echo started > "$work/running"
  run_upgrade 1.1.0-1 1.2.0-1 || fail "the scripts of an upgrade"
  expected="systemctl --system daemon-reload
deb-systemd-invoke try-restart $unit_name"
  [ "$(cat "$work/calls.log")" = "$expected" ] || fail "the calls of an upgrade:
$(cat "$work/calls.log")"
  [ "$(cat "$work/running" 2> /dev/null)" = "started
restarted" ] || fail "an upgrade did not restart the running service"
  [ -e "/etc/systemd/system/$unit_name" ] || fail "an upgrade removed the unit"
  # A service that is not running stays stopped: TUN mode starts it when it asks for it.
  rm -f "$work/running"
  run_upgrade 1.1.0-1 1.2.0-1 || fail "the scripts of an upgrade with the service stopped"
  [ -e "$work/running" ] && fail "an upgrade started a stopped service"
  # Another installation's unit is left alone; a tool that fails fails no upgrade.
  write_unit /etc/systemd/system /usr/local/lib/pelio/pelio-service
  : > "$work/calls.log"
  echo started > "$work/running"
  run_upgrade 1.1.0-1 1.2.0-1 || fail "the scripts of an upgrade beside another installation's unit"
  [ -s "$work/calls.log" ] && fail "an upgrade touched another installation's unit: $(cat "$work/calls.log")"
  stage
  STAND_IN_EXIT=1 run_upgrade 1.1.0-1 1.2.0-1 || fail "an upgrade when systemctl fails"
  run_script postinst bogus 2> /dev/null && fail "postinst took an unknown argument"

  # A container: no systemd, so none of its tools is called that would stop or reload, and
  # nothing fails; the files go as before.
  rm -rf /run/systemd
  : > "$work/calls.log"
  stage
  run_upgrade 1.1.0-1 1.2.0-1 || fail "an upgrade without systemd"
  run_script prerm remove || fail "prerm remove without systemd"
  run_script postrm remove || fail "postrm remove without systemd"
  run_script postrm purge || fail "postrm purge without systemd"
  grep -E '^(deb-systemd-invoke|systemctl) ' "$work/calls.log" && fail "systemd's tools called where systemd does not run"
  [ -e "/etc/systemd/system/$unit_name" ] && fail "the unit outlives remove without systemd"
  [ -e /var/log/pelio-service ] && fail "the log folder outlives purge without systemd"
  [ "$failures" -eq 0 ] || exit 1
  echo "ok: the maintainer scripts with systemd, with failing tools, on upgrade and without systemd"
  exit 0
fi

build_dir="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

package="$(PELIO_BUILD_DIR="$build_dir" PELIO_PACKAGE_DIR="$work/package" bash "$source_dir/scripts/package.sh" --no-build 2> "$work/package.err" | tail -n 1)" || true
if [ ! -f "$package" ]; then
  cat "$work/package.err"
  echo "FAILED: scripts/package.sh built no package"
  exit 1
fi
version="$(dpkg-deb -f "$package" Version)"
contents="$work/contents"
dpkg-deb -x "$package" "$contents"
dpkg-deb -e "$package" "$work/scripts"

# 1. What lintian and Debian's tools expect.
if command -v lintian > /dev/null; then
  # Its Perl side keeps a database file under TMPDIR and leaves it there: kept in the work folder.
  TMPDIR="$work" lintian --no-tag-display-limit "$package" > "$work/lintian.out" 2>&1 || true
  if grep -q '^E: ' "$work/lintian.out"; then
    fail "lintian reports errors:
$(grep '^E: ' "$work/lintian.out")"
  fi
  grep -q '^[EW]: ' "$work/lintian.out" && grep '^[EW]: ' "$work/lintian.out" | sed 's/^/lintian: /'
else
  fail "lintian is missing (scripts/setup.sh installs it)"
fi
for program in pelio pelio-service pelio-desktop.so; do
  file="$contents/usr/lib/pelio/$program"
  [ -f "$file" ] || { [ "$program" = pelio-desktop.so ] && continue; fail "$program is not in the package"; continue; }
  readelf -S "$file" | grep -qE '\.(symtab|debug_info)' && fail "$program is not stripped"
done
for file in usr/share/man/man1/pelio.1.gz usr/share/man/man8/pelio-service.8.gz usr/share/doc/pelio/changelog.Debian.gz; do
  path="$contents/$file"
  if [ ! -f "$path" ]; then
    fail "$file is not in the package"
    continue
  fi
  # gzip -9n: no file name (flag byte 0), no time stamp, best compression (extra flags 2).
  [ "$(od -A n -t x1 -j 3 -N 6 "$path" | tr -d ' ')" = "000000000002" ] || fail "$file is not compressed with gzip -9n"
done
for page in usr/share/man/man1/pelio.1.gz usr/share/man/man8/pelio-service.8.gz; do
  warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$contents/$page" 2>&1 > /dev/null)"
  [ -z "$warnings" ] || fail "$page: $warnings"
done
man -l "$contents/usr/share/man/man1/pelio.1.gz" 2> /dev/null | grep -q -- '--serve' || fail "pelio(1) does not give --serve"
man -l "$contents/usr/share/man/man8/pelio-service.8.gz" 2> /dev/null | grep -q '/etc/systemd/system/Pelio_service.service' ||
  fail "pelio-service(8) does not name the unit"
changelog_version="$(gzip -dc "$contents/usr/share/doc/pelio/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$changelog_version" = "$version" ] || fail "the changelog's version $changelog_version is not the package's $version"
echo "ok: lintian, stripped programs, manual pages and changelog"

# 2. The copyright file credits what the package carries from others.
copyright="$contents/usr/share/doc/pelio/copyright"
head -n 1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
# Every package the web UI depends on at run time (type declarations aside), with its licence.
python3 - "$source_dir/web/package-lock.json" "$copyright" > "$work/credits.out" <<'PYTHON' || fail "copyright credits:
$(cat "$work/credits.out")"
import json, re, sys
lock = json.load(open(sys.argv[1]))
stanzas = {}
for block in open(sys.argv[2], encoding="utf-8").read().split("\n\n"):
    files = re.search(r"^Files: (\S+)", block, re.M)
    licence = re.search(r"^License: (.+)$", block, re.M)
    if files and licence:
        stanzas[files.group(1)] = licence.group(1)
spdx = {"MIT": "Expat", "ISC": "ISC", "BSD-3-Clause": "BSD-3-Clause", "(MPL-2.0 OR Apache-2.0)": "MPL-2.0 or Apache-2.0",
        "MIT AND ISC AND BSD-3-Clause": "Expat and ISC and BSD-3-Clause"}
missing = []
for path, entry in lock["packages"].items():
    if not path or entry.get("dev") or entry.get("devOptional") or path.startswith("node_modules/@types/"):
        continue
    wanted = spdx.get(entry.get("license"), entry.get("license"))
    found = stanzas.get("web/" + path + "/*")
    if found is None or not found.startswith(wanted):
        missing.append(f"{path} ({entry.get('license')}): {found}")
for line in missing:
    print(line)
sys.exit(1 if missing else 0)
PYTHON
geo_licence="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["license"])' \
  "$source_dir/third_party/geo/node_modules/@ip-location-db/geo-whois-asn-country-mmdb/package.json")"
grep -A4 '^Files: third_party/geo/node_modules/@ip-location-db/geo-whois-asn-country-mmdb/\*$' "$copyright" |
  grep -q "^License: $geo_licence and CC-BY-4.0$" || fail "the country database's source is not credited ($geo_licence, CC-BY-4.0)"
grep -q 'provided you give attribution to nro.net' "$copyright" || fail "the copyright file lacks the NRO's attribution"
echo "ok: the copyright file credits the web UI's packages and the country database"

# 3. Install, remove and purge in a private root. Its package database starts as this machine's,
# so the dependencies count as there; nothing but the package's own files is in the root.
root="$work/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/updates" "$admin/info" "$root/etc/systemd/system"
cp /var/lib/dpkg/status "$admin/status"
dpkg_root=(dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null)
[ "$(id -u)" -eq 0 ] || dpkg_root+=(--force-not-root)
state() { dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' pelio 2> /dev/null || echo unknown; }
step() { # <what> <dpkg arguments...>
  local what="$1"
  shift
  if ! "${dpkg_root[@]}" "$@" > "$work/dpkg.out" 2>&1; then
    cat "$work/dpkg.out"
    fail "$what"
    return 1
  fi
}
left_in_root() { (cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' | sed 's|^\./||' | sort); }

step "dpkg --install" --install "$package"
[ "$(state)" = installed ] || fail "after install the package is $(state)"
[ -x "$root/usr/lib/pelio/pelio-service" ] && [ -L "$root/usr/bin/pelio" ] || fail "the programs are not installed"

# What a running installation has around it.
write_unit "$root/etc/systemd/system" /usr/lib/pelio/pelio-service
mkdir -p "$root/var/log/pelio-service" "$root/run/pelio-service/core-1000"
echo line > "$root/var/log/pelio-service/pelio-service.log"
echo older > "$root/var/log/pelio-service/pelio-service.log.1"
install -m 0755 /dev/null "$root/usr/lib/pelio/mihomo"
echo sites > "$root/usr/lib/pelio/geosite.dat"
data="$root/home/ann/.local/share/com.tesk.Pelio"
mkdir -p "$data/mihomo" "$data/logs"
echo '{}' > "$data/settings.json"
echo 'mixed-port: 7890' > "$data/mihomo/config.yaml"

# An upgrade (the same package again, as dpkg runs one) keeps the registered unit and the log.
step "dpkg --install over the installed package" --install "$package"
[ "$(state)" = installed ] || fail "after an upgrade the package is $(state)"
[ -f "$root/etc/systemd/system/$unit_name" ] || fail "an upgrade removed the registered unit"
[ -f "$root/var/log/pelio-service/pelio-service.log" ] || fail "an upgrade removed the service's log"

step "dpkg --remove" --remove pelio
[ "$(state)" = config-files ] || fail "after remove the package is $(state), not config-files (purge would not find it)"
[ -e "$root/etc/systemd/system/$unit_name" ] && fail "the unit outlives remove"
user_files="home/ann/.local/share/com.tesk.Pelio/mihomo/config.yaml
home/ann/.local/share/com.tesk.Pelio/settings.json
usr/lib/pelio/geosite.dat
usr/lib/pelio/mihomo"
logs="var/log/pelio-service/pelio-service.log
var/log/pelio-service/pelio-service.log.1"
[ "$(left_in_root)" = "$(printf '%s\n%s\n' "$user_files" "$logs" | sort)" ] || fail "after remove the root holds:
$(left_in_root)"
[ -d "$root/run/pelio-service/core-1000" ] || fail "remove took the service's state (purge does)"

step "dpkg --purge after remove" --purge pelio
[ "$(state)" = unknown ] || fail "after purge the package is $(state)"
[ -e "$root/var/log/pelio-service" ] && fail "the log folder outlives purge"
[ -e "$root/run/pelio-service" ] && fail "the service's state outlives purge"
[ "$(left_in_root)" = "$user_files" ] || fail "after purge the root holds:
$(left_in_root)"
[ -d "$data/logs" ] || fail "purge touched the account's data folder"

# A unit that starts another installation's program (cmake --install into /usr/local) is not
# this package's to remove, also when purged straight from installed.
step "dpkg --install again" --install "$package"
write_unit "$root/etc/systemd/system" /usr/local/lib/pelio/pelio-service
step "dpkg --purge" --purge pelio
[ -f "$root/etc/systemd/system/$unit_name" ] || fail "purge removed a unit of another installation"
[ "$(state)" = unknown ] || fail "after purge the package is $(state)"
echo "ok: install, remove and purge in a private root"

# 4. The maintainer scripts where systemd runs and where it does not.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the maintainer scripts with systemd need root (a mount namespace with a private /run)"
elif unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --inside "$work" > "$work/inside.log" 2>&1; then
  cat "$work/inside.log"
else
  cat "$work/inside.log"
  fail "the maintainer scripts with and without systemd"
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "package checks and life cycle: all held"
