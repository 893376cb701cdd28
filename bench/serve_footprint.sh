#!/usr/bin/env bash
# What `pelio --serve` holds while idle: the shared libraries it maps (and whether any of them
# is a toolkit, web-engine or speech library), its resident memory, how much of that is library
# pages, and its threads. Each program given is started in turn with an empty data folder, left
# idle for PELIO_FOOTPRINT_SECONDS (5) after it printed its address, then read from /proc.
# Targets: no toolkit/web-engine/speech library, resident memory under 20 MB, under 30 threads.
# Usage: bench/serve_footprint.sh [pelio ...]   (default: build/bin/pelio)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ "$#" -gt 0 ] || set -- "${PELIO_BUILD_DIR:-$here/build}/bin/pelio"
seconds="${PELIO_FOOTPRINT_SECONDS:-5}"
work="$(mktemp -d)"
client=""
cleanup() {
  [ -n "$client" ] && kill "$client" 2>/dev/null && wait "$client" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

gui='webkit|javascriptcore|libgtk|libgdk|libatk|dbusmenu|libgst|flite|speech|espeak'
for program in "$@"; do
  rm -rf "$work/run" && mkdir -p "$work/run"
  XDG_DATA_HOME="$work/run/data" XDG_CONFIG_HOME="$work/run/config" DISPLAY= WAYLAND_DISPLAY= \
    "$program" --serve --port 0 >"$work/run/out" 2>&1 &
  client=$!
  for _ in $(seq 100); do grep -q 'http://127\.0\.0\.1:[0-9]*/' "$work/run/out" && break; sleep 0.1; done
  grep -q 'http://127\.0\.0\.1:[0-9]*/' "$work/run/out" || { echo "$program printed no address"; cat "$work/run/out"; exit 1; }
  sleep "$seconds"
  maps="/proc/$client/maps"
  libraries="$(awk '$6 ~ /\.so(\.|$)/ {print $6}' "$maps" | sort -u)"
  count="$(printf '%s\n' "$libraries" | grep -c . || true)"
  gui_libraries="$(printf '%s\n' "$libraries" | grep -Ei "$gui" | xargs -r -n1 basename || true)"
  gui_count="$(printf '%s\n' "$gui_libraries" | grep -c . || true)"
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$client/status")"
  threads="$(awk '/^Threads:/ {print $2}' "/proc/$client/status")"
  # Resident pages of mapped libraries, from each mapping's own entry.
  library_rss="$(awk '/^[0-9a-f]+-[0-9a-f]+ / {lib = ($6 ~ /\.so(\.|$)/)} /^Rss:/ && lib {s += $2} END {print s + 0}' "/proc/$client/smaps")"
  echo "$program --serve, idle ${seconds} s:"
  echo "  shared libraries mapped: $count"
  echo "  toolkit/web-engine/speech libraries: $gui_count$([ "$gui_count" -gt 0 ] && printf ' (%s ...)' "$(printf '%s\n' "$gui_libraries" | head -6 | tr '\n' ' ')")"
  echo "  resident: $rss KiB, of it library pages: $library_rss KiB (target < 20480 KiB: $([ "$rss" -lt 20480 ] && echo ok || echo MISSED))"
  echo "  threads: $threads (target < 30: $([ "$threads" -lt 30 ] && echo ok || echo MISSED))"
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=""
done
