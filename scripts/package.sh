#!/usr/bin/env bash
# Builds the Debian package of Pelio from the install rules: the build folder (brought up to date
# first unless --no-build) is installed under /usr into a staged tree, Pelio's own programs are
# stripped (their debug symbols, when the build has any, go apart into PACKAGE_DIR/debug), the
# Debian changelog and the maintainer scripts of packaging/linux join it, the package's
# dependencies are read from the libraries its programs link (dpkg-shlibdeps), and dpkg-deb packs
# the tree with every file owned by root. Writes build/package/pelio_VERSION_ARCH.deb
# (PELIO_PACKAGE_DIR names another folder) and prints its path as the last line.
#
# VERSION is the latest entry of packaging/linux/changelog: the program's version and the
# packaging's revision (1.2.0-1). A build of another version needs an entry of its own first.
#
# A release package is built with a release settings file: PELIO_SETTINGS_FILE=/path/release.cmake
# (best with PELIO_BUILD_DIR naming a folder of its own). Without one the package carries the test
# profile of build settings, and says so in its description and here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${PELIO_BUILD_DIR:-$here/build}"
out_dir="${PELIO_PACKAGE_DIR:-$build_dir/package}"
build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    *) echo "usage: scripts/package.sh [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  if [ -n "${PELIO_SETTINGS_FILE:-}" ]; then
    mkdir -p "$build_dir"
    cmake -S "$here" -B "$build_dir" -G Ninja -DPELIO_SETTINGS_FILE="$PELIO_SETTINGS_FILE" > "$build_dir.configure.log" 2>&1 || {
      cat "$build_dir.configure.log" >&2; exit 1; }
  fi
  PELIO_BUILD_DIR="$build_dir" bash "$here/scripts/build.sh"
fi
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ ! -x "$build_dir/bin/pelio" ]; then
  echo "package: no build in $build_dir (run scripts/build.sh)" >&2
  exit 1
fi

program_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
packaging="$here/packaging/linux"
version="$(dpkg-parsechangelog -l "$packaging/changelog" -S Version)"
if [ "${version%-*}" != "$program_version" ]; then
  echo "package: packaging/linux/changelog's latest entry is for $version, the build is $program_version:" \
       "add an entry for $program_version-1 first" >&2
  exit 1
fi
arch="$(dpkg --print-architecture)"
test_profile=0
grep -q 'is_test_profile = true' "$build_dir/generated/pelio/build_settings.h" && test_profile=1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
DESTDIR="$root" cmake --install "$build_dir" --prefix /usr > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2; exit 1; }
chmod -R go-w "$root"

# Pelio's own programs without their symbol tables (a real core put in place is the core's own
# build and stays as it is). Debug information, when the build made any, is kept apart, linked
# by name and checksum from the stripped file.
debug_dir="$out_dir/debug"
rm -rf "$debug_dir"
for program in pelio pelio-service pelio-desktop.so; do
  file="$root/usr/lib/pelio/$program"
  [ -f "$file" ] || continue
  if readelf -S "$file" | grep -q '\.debug_info'; then
    mkdir -p "$debug_dir"
    objcopy --only-keep-debug "$file" "$debug_dir/$program.debug"
    chmod 0644 "$debug_dir/$program.debug"
  fi
  case "$program" in
    *.so) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
    *) strip --remove-section=.comment --remove-section=.note "$file" ;;
  esac
  if [ -f "$debug_dir/$program.debug" ]; then
    (cd "$debug_dir" && objcopy --add-gnu-debuglink="$program.debug" "$file")
  fi
done

# The Debian changelog, compressed as Debian keeps it (no name or time stamp in the header).
doc="$root/usr/share/doc/pelio"
mkdir -p "$doc"
gzip -9n -c "$packaging/changelog" > "$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"

# Dependencies from what the programs link; dpkg-shlibdeps wants a source package's control file.
# What they only start is recommended: pkexec (the password prompt), xdg-utils (links and
# folders), systemd (the helper service's unit).
mkdir -p "$work/debian"
printf 'Source: pelio\n\nPackage: pelio\nArchitecture: any\n' > "$work/debian/control"
linked=()
for program in "$root"/usr/lib/pelio/*; do
  if [ -f "$program" ] && [ ! -L "$program" ] && readelf -d "$program" 2>/dev/null | grep -q '(NEEDED)'; then
    linked+=("-e$program")
  fi
done
depends="$(cd "$work" && dpkg-shlibdeps -O "${linked[@]}" 2> "$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p')" || {
  cat "$work/shlibdeps.log" >&2; exit 1; }
if [ -z "$depends" ]; then
  cat "$work/shlibdeps.log" >&2
  echo "package: no dependencies found for ${linked[*]}" >&2
  exit 1
fi

description="VPN and proxy client
 Pelio signs in to a subscription panel, writes the configuration of the
 mihomo proxy core, runs it (through the helper service pelio-service for
 TUN mode) and shows its web UI in a desktop window, or headless in a
 browser with \"pelio --serve\". The core itself goes into /usr/lib/pelio."
if [ "$test_profile" = 1 ]; then
  description="$description
 .
 Built with the test profile of build settings: not for release."
  echo "package: built with the test profile of build settings, not for release" \
       "(PELIO_SETTINGS_FILE=<release settings> builds a release package)" >&2
fi

mkdir -p "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: pelio
Version: $version
Architecture: $arch
Maintainer: Pelio developers <dev@pelio.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: pkexec, xdg-utils, systemd
Section: net
Priority: optional
Description: $description
CONTROL
# An upgrade restarts the helper service TUN mode registered when it runs; removing stops it and
# removes its unit; purging also removes its log folder and state.
install -m 0755 "$packaging/postinst" "$packaging/prerm" "$packaging/postrm" "$root/DEBIAN/"
# What `dpkg --verify` checks the installed files against.
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
chmod 0755 "$root/DEBIAN"
chmod 0644 "$root/DEBIAN/control"

mkdir -p "$out_dir"
package="$out_dir/pelio_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zgzip --build "$root" "$package" > /dev/null
echo "$package"
