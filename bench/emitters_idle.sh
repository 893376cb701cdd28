#!/usr/bin/env bash
# The client's only work while idle: the status and traffic emitters polling the core every
# second. Runs `pelio --serve` with both streams started against the stand-in core for 180 s
# (PELIO_IDLE_SECONDS changes it), with a reader on the bridge's event stream as the page has, and reports the client's CPU time and resident memory.
# Beside it, over the same period and against a stand-in core of its own, runs the floor:
# build/bench/bare_poller, a bare C program making the same three requests a second; the ratio
# of the two CPU times is printed. Targets: at most 1.5x the bare poller, under 0.15 % of one
# core, and resident memory flat after the first 30 s (allocator pools and caches fill during
# those). PELIO_IDLE_PERF=FILE records a perf profile of the client over the measured period
# (`perf report -i FILE`).
# Usage: bench/emitters_idle.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${PELIO_BUILD_DIR:-$here/build}}"
seconds="${PELIO_IDLE_SECONDS:-180}"
settle=30
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A stand-in core with its request journal on, in folder $1; its controller port goes into the
# variable named $2. Run in this shell, not in a `$(...)` subshell: the core's process id must
# reach `pids` here, or the clean-up leaves the core running.
start_core() {
  local folder="$1" port
  port="$(free_port)"
  mkdir -p "$folder"
  printf 'external-controller: 127.0.0.1:%s\nmixed-port: 0\nrules:\n  - MATCH,DIRECT\n' "$port" >"$folder/config.yaml"
  echo '{}' >"$folder/core-double.json"
  "$build/bin/pelio-core-double" -d "$folder" -f "$folder/config.yaml" >"$folder.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/version" >/dev/null && break; sleep 0.1; done
  printf -v "$2" '%s' "$port"
}
start_core "$work/core" controller_port
start_core "$work/bare-core" bare_port

# The client.
token="idle-bench-$$"
PELIO_BRIDGE_TOKEN="$token" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  "$build/bin/pelio" --serve --port 0 >"$work/pelio.out" 2>&1 &
client=$!
pids+=($client)
url=""
for _ in $(seq 100); do
  url="$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$work/pelio.out" | head -1 || true)"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "pelio --serve printed no address"; cat "$work/pelio.out"; exit 1; }

invoke() {
  curl -sf -X POST "${url}__bridge/invoke" -H "X-Pelio-Token: $token" -H 'Content-Type: application/json' \
    -d "{\"cmd\":\"$1\",\"args\":${2:-{\}}}" >/dev/null
}
endpoint="{\"intervalMs\":1000,\"apiBaseUrl\":\"http://127.0.0.1:$controller_port\"}"
invoke configure_status_events "$endpoint"
invoke configure_traffic_events "$endpoint"
invoke start_all_events
# The page always reads the event stream; without a reader the bridge's writes of each event
# would go missing from the figure.
curl -sN -H "X-Pelio-Token: $token" "${url}__bridge/events" >"$work/events.out" 2>&1 &
pids+=($!)
"$build/bench/bare_poller" "$bare_port" 1000 &
bare=$!
pids+=($bare)

ticks_per_second="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$client/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$client/status"; }
# The scheduler's run time of the whole process (ns), which is not rounded to ticks: the
# process's CPU-time clock, which counts every thread it ever had, those that ended between the
# readings included (a sum over /proc/PID/task/* loses every thread that ended: the bridge's
# workers end 30 s after their last connection). Each thread's context switches are read
# apart (a wake-up each, for a thread that sleeps between polls).
sched_ns() {
  python3 -c 'import sys, time; pid = int(sys.argv[1]); print(time.clock_gettime_ns(((~pid) << 3) | 2))' "${1:-$client}"
}
# The old sum over the threads alive at each reading, printed beside it to show what it missed.
live_threads_ns() { cat /proc/$client/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
bare_ticks() { awk '{print $14 + $15}' "/proc/$bare/stat"; }
switches() {
  for task in /proc/$client/task/*; do
    printf '%s:%s ' "$(cat "$task/comm" 2>/dev/null | tr -d ' ')$(basename "$task")" \
      "$(awk '/ctxt_switches/ {s += $2} END {print s}' "$task/status" 2>/dev/null)"
  done
}
polls() { grep -c '"target":"/\(version\|connections\)"' "${1:-$work/core}/core-double-journal.jsonl" || true; }

sleep 5  # warm-up: first polls, connection pool, thread start
start_load="$(cut -d' ' -f1-3 /proc/loadavg)"
# PELIO_IDLE_STRACE=SECONDS counts the system calls of the client and of the poller over that
# long at the start of the period (strace -f -c; it slows both while it runs).
if [ -n "${PELIO_IDLE_STRACE:-}" ]; then
  timeout -s INT "$PELIO_IDLE_STRACE" strace -f -c -o "$work/strace.client" -p "$client" >/dev/null 2>&1 &
  pids+=($!)
  timeout -s INT "$PELIO_IDLE_STRACE" strace -f -c -o "$work/strace.bare" -p "$bare" >/dev/null 2>&1 &
  pids+=($!)
fi
if [ -n "${PELIO_IDLE_PERF:-}" ]; then
  perf record -g -F 4999 -p "$client" -o "$PELIO_IDLE_PERF" -- sleep "$seconds" >"$work/perf.out" 2>&1 &
  pids+=($!)
fi
start_wall="$(date +%s.%N)"
start_ticks="$(cpu_ticks)"
start_sched="$(sched_ns)"
start_live="$(live_threads_ns)"
start_switches="$(switches)"
start_polls="$(polls)"
start_bare_ticks="$(bare_ticks)"
start_bare_sched="$(sched_ns "$bare")"
start_bare_polls="$(polls "$work/bare-core")"
rss_samples="$(rss_kib)"
elapsed=0
settled_rss=""
while [ "$elapsed" -lt "$seconds" ]; do
  sleep 5
  elapsed=$((elapsed + 5))
  rss_samples="$rss_samples $(rss_kib)"
  [ "$elapsed" -eq "$settle" ] && settled_rss="$(rss_kib)"
done
end_ticks="$(cpu_ticks)"
end_wall="$(date +%s.%N)"
end_sched="$(sched_ns)"
end_live="$(live_threads_ns)"
end_switches="$(switches)"
end_rss="$(rss_kib)"
end_polls="$(polls)"
end_bare_ticks="$(bare_ticks)"
end_bare_sched="$(sched_ns "$bare")"
end_bare_polls="$(polls "$work/bare-core")"
[ -n "$settled_rss" ] || settled_rss="$end_rss"

python3 - "$ticks_per_second" "$start_ticks" "$end_ticks" "$elapsed" "$settled_rss" "$end_rss" \
  "$((end_polls - start_polls))" "$settle" "$rss_samples" "$start_sched" "$end_sched" "$start_switches" "$end_switches" \
  "$((end_bare_ticks - start_bare_ticks))" "$((end_bare_sched - start_bare_sched))" "$((end_bare_polls - start_bare_polls))" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(echo "$end_wall - $start_wall" | bc)" "$((end_live - start_live))" \
  "$start_load" "$work/events.out" <<'PY'
import sys
tps, t0, t1, secs, r0, r1, polls, settle = (float(x) for x in sys.argv[1:9])
samples = [int(x) for x in sys.argv[9].split()]
secs = float(sys.argv[18])  # the wall time of the period; the 5 s steps run late on a busy machine
s0, s1 = int(sys.argv[10]), int(sys.argv[11])
w0 = dict(x.rsplit(":", 1) for x in sys.argv[12].split())
w1 = dict(x.rsplit(":", 1) for x in sys.argv[13].split())
cpu = (t1 - t0) / tps
share = 100.0 * cpu / secs
print(f"run: {secs:.0f} s with the status and traffic streams polling every 1000 ms")
print(f"controller requests in the run: {polls:.0f} (expected about {3 * secs:.0f})")
print(f"cpu: {cpu:.2f} s = {share:.3f} % of one core (target < 0.15 %): {'ok' if share < 0.15 else 'MISSED'}")
print(f"cpu per controller request: {1000 * cpu / max(polls, 1):.3f} ms")
print(f"scheduler run time of the process (every thread): {(s1 - s0) / 1e9:.3f} s = "
      f"{100.0 * (s1 - s0) / 1e9 / secs:.3f} % of one core")
live = int(sys.argv[19])
print(f"  (summed over the threads alive at each reading instead: {100.0 * live / 1e9 / secs:.3f} % of one core)")
woken = {k: int(w1[k]) - int(w0.get(k, 0)) for k in w1 if int(w1[k]) - int(w0.get(k, 0)) > 0}
print(f"context switches per second, by thread: " +
      (" ".join(f"{k}={v / secs:.2f}" for k, v in sorted(woken.items(), key=lambda kv: -kv[1])) or "none"))
print(f"rss after {settle:.0f} s: {r0:.0f} KiB -> end {r1:.0f} KiB: "
      f"{'flat' if r1 <= r0 else 'GREW by %.0f KiB' % (r1 - r0)}")
print(f"rss samples every 5 s (KiB): {' '.join(str(s) for s in samples)}")
bare_ticks, bare_ns, bare_polls = int(sys.argv[14]), int(sys.argv[15]), int(sys.argv[16])
bare_share = 100.0 * bare_ns / 1e9 / secs
print(f"bare C poller over the same period: {bare_polls} requests, {bare_share:.4f} % of one core by the scheduler "
      f"({100.0 * bare_ticks / tps / secs:.3f} % by the ticks), {1000 * bare_ns / 1e9 / max(bare_polls, 1):.3f} ms per request")
client_share = 100.0 * (s1 - s0) / 1e9 / secs
ratio = client_share / bare_share if bare_share > 0 else float("inf")
print(f"client / bare poller (scheduler run time): {ratio:.2f}x (target <= 1.5x): {'ok' if ratio <= 1.5 else 'MISSED'}")
print(f"load average at the start: {sys.argv[20]}, at the end: {sys.argv[17]}")
events = sum(1 for line in open(sys.argv[21], errors="replace") if line.startswith("data:"))
print(f"events read from the event stream: {events}")
PY
if [ -n "${PELIO_IDLE_STRACE:-}" ]; then
  for which in client bare; do
    echo "system calls of the $which over the first $PELIO_IDLE_STRACE s (strace -f -c):"
    grep -E '^ *[0-9]|total' "$work/strace.$which" | awk '{print "  " $0}' | tail -n 25
  done
fi
