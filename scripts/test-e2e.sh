#!/usr/bin/env bash
# The end-to-end checks of tests/e2e (Vitest with web/vitest.e2e.config.ts). Vitest JSON reports go
# to the folder given as the first argument: NAME.json per file when files run at once, all.json
# for one run of them all. Exits non-zero when a run failed.
#
# Several files run at once (PELIO_E2E_JOBS, default: the usable cores, at most 3) when each
# runner can have a network namespace of its own (`unshare -n`, or `-rn` when not root): the clients under test take
# the proxy ports their subscription names (7890 and 9090 for the panel stand-in's), falling
# back to the next free one, and two clients starting their cores at the same moment on one
# loopback would both find the same port free. With a loopback each, they never meet. Without
# namespaces the files run one after another in one Vitest run.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
reports="${1:?usage: test-e2e.sh REPORT_FOLDER}"
mkdir -p "$reports"
vitest="$here/web/node_modules/.bin/vitest"

# Runs the files named in the queue folder, claiming each by creating its claim folder (atomic),
# until none is left; each file's output is printed in one piece when it ends.
if [ "${2:-}" = "--runner" ]; then
  queue="$3"
  status=0
  cd "$here/web" || exit 1
  while read -r file; do
    name="$(basename "$file" .test.ts)"
    mkdir "$queue/claimed-$name" 2>/dev/null || continue
    "$vitest" run --config vitest.e2e.config.ts --reporter=default --reporter=json \
      --outputFile.json="$reports/$name.json" "$file" >"$queue/log-$name" 2>&1 || status=1
    cat "$queue/log-$name"
  done <"$queue/files"
  exit $status
fi

# As root a runner takes only a network namespace (a user namespace would map root alone, and a
# check that runs the program as another account could not switch to it); otherwise both.
netns=(unshare -rn)
[ "$(id -u)" -eq 0 ] && netns=(unshare -n)

jobs="${PELIO_E2E_JOBS:-$(nproc)}"
[ "$jobs" -gt 3 ] && [ -z "${PELIO_E2E_JOBS:-}" ] && jobs=3
if [ "$jobs" -gt 1 ] && ! "${netns[@]}" sh -c 'ip link set lo up' 2>/dev/null; then
  echo "test-e2e: no network namespaces here; the files run one after another"
  jobs=1
fi

cd "$here/web" || exit 1
if [ "$jobs" -le 1 ]; then
  exec "$vitest" run --config vitest.e2e.config.ts --reporter=default --reporter=json --outputFile.json="$reports/all.json"
fi

queue="$(mktemp -d)"
trap 'rm -rf "$queue"' EXIT
# Longest first, so the last file to start is a short one: the files in the order of their
# measured times, then the others by size (a fair guess of running time).
(
  cd "$here" || exit 1
  longest=(shop desktop_panels settings ui tv mobile compact pairing)
  longest=("${longest[@]/#/tests/e2e/}")
  longest=("${longest[@]/%/.test.ts}")
  for file in "${longest[@]}"; do [ -e "$file" ] && echo "$file"; done
  ls -S tests/e2e/*.test.ts | grep -vxF -f <(printf '%s\n' "${longest[@]}")
) >"$queue/files"
echo "test-e2e: $(wc -l <"$queue/files") files, $jobs at a time, each runner on a loopback of its own"
pids=()
for _ in $(seq "$jobs"); do
  "${netns[@]}" sh -c 'ip link set lo up && exec bash "$@"' sh "$here/scripts/test-e2e.sh" "$reports" --runner "$queue" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
# A file no runner got to (a runner that died early) is a failure too.
while read -r file; do
  name="$(basename "$file" .test.ts)"
  [ -s "$reports/$name.json" ] || { echo "test-e2e: $file left no report"; status=1; }
done <"$queue/files"
exit $status
