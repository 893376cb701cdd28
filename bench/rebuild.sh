#!/usr/bin/env bash
# Incremental rebuild: brings the build folder up to date, then changes the time stamp of one
# source file and rebuilds the default targets, a few rounds, printing wall and CPU seconds (the
# CPU of every process the build waited for) and the median wall time.
#   bash bench/rebuild.sh [build folder] [source file] [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
file="${2:-$here/src/country/nodes_by_country.cpp}"
rounds="${3:-3}"
[ -f "$build/build.ninja" ] || { echo "rebuild: $build is not a configured build folder" >&2; exit 1; }
[ -f "$file" ] || { echo "rebuild: no such file: $file" >&2; exit 1; }
jobs="$(nproc)"

cmake --build "$build" --parallel "$jobs" > /dev/null
echo "rebuild: $(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2) build, $jobs jobs, touching ${file#"$here"/}"
walls=()
TIMEFORMAT='%R %U %S'
for round in $(seq 1 "$rounds"); do
  touch "$file"
  timing=$( { time cmake --build "$build" --parallel "$jobs" > /dev/null; } 2>&1 )
  read -r wall user sys <<< "$timing"
  walls+=("$wall")
  awk -v r="$round" -v w="$wall" -v u="$user" -v s="$sys" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "round %d: wall %s s, cpu %.1f s (user %s + sys %s), load %s\n", r, w, u + s, u, s, l }'
done
median=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
echo "median wall: $median s (target: 8 s on 8 cores)"
