#!/usr/bin/env bash
# Script tests of the web UI (Vitest in web/) and the end-to-end checks of the pages served by
# `pelio --serve` (tests/e2e, Chromium through playwright-core). Expects the program to be built
# (scripts/test.sh builds first). Ends with the line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export PELIO_BUILD_DIR="${PELIO_BUILD_DIR:-$here/build}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

passed=0
failed=0
skipped=0
status=0

# Adds the counts of one Vitest JSON report; a run that left no report counts as one failure, and
# so does a file that failed with none of its tests failed (its set-up failed and they were skipped).
count() {
  local report="$1" name="$2"
  if [ ! -s "$report" ]; then
    echo "test-web: $name left no report"
    failed=$((failed + 1))
    return
  fi
  read -r p f s < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const broken = r.testResults.filter((t) => t.status === "failed" && !t.assertionResults.some((a) => a.status === "failed")).length;
    console.log(r.numPassedTests, r.numFailedTests + broken, r.numPendingTests + r.numTodoTests);
  ' "$report")
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  # Each failure by name, so the end of a long log says which ones.
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const path = require("path");
    for (const t of r.testResults) {
      const file = path.relative(process.argv[2], t.name);
      const failures = t.assertionResults.filter((a) => a.status === "failed");
      if (t.status === "failed" && failures.length === 0) console.log(`FAILED: ${file}: ${(t.message || "").split("\n")[0]}`);
      for (const a of failures) console.log(`FAILED: ${file} > ${a.fullName}`);
    }
  ' "$report" "$here" >>"$results/failures"
}

cd "$here/web" || exit 1

npm test --silent -- --reporter=default --reporter=json --outputFile.json="$results/unit.json" || status=1
count "$results/unit.json" "npm test"

bash "$here/scripts/test-e2e.sh" "$results/e2e" || status=1
if [ -e "$results/e2e/all.json" ]; then
  count "$results/e2e/all.json" "end-to-end tests"
else
  for file in "$here"/tests/e2e/*.test.ts; do
    name="$(basename "$file" .test.ts)"
    count "$results/e2e/$name.json" "tests/e2e/$name.test.ts"
  done
fi

[ -s "$results/failures" ] && cat "$results/failures"
if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
[ "$failed" -eq 0 ] || status=1
exit $status
