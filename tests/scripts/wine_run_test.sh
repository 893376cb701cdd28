#!/usr/bin/env bash
# scripts/wine-run.sh with a stand-in for Wine that plays one line of a plan per call:
# "silent N" ends with status N before printing anything (Wine that did not start the program),
# "prints N" prints what a test program prints first, its arguments, and ends with status N.
# A stand-in wineserver records its calls, so no real Wine server is ever started here.
set -u
runner="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/bin/wine" <<'STANDIN'
#!/usr/bin/env bash
calls=$(( $(cat "$STANDIN_DIR/calls" 2>/dev/null || echo 0) + 1 ))
echo "$calls" > "$STANDIN_DIR/calls"
step=$(sed -n "${calls}p" "$STANDIN_DIR/plan")
case "$step" in
  silent*) exit "${step#silent }" ;;
  prints*)
    echo "Running main() from gtest_main.cc"
    printf 'argument: %s\n' "$@"
    exit "${step#prints }" ;;
esac
exit 99
STANDIN
cat > "$work/bin/wineserver" <<'STANDIN'
#!/usr/bin/env bash
echo "$*" >> "$STANDIN_DIR/wineserver-calls"
STANDIN
chmod +x "$work/bin/wine" "$work/bin/wineserver"
export STANDIN_DIR="$work"
export PATH="$work/bin:$PATH"

failures=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1: $2"
    failures=$((failures + 1))
  fi
}

# plan | expected status | expected calls of wine | expected calls of wineserver | what the output holds
cases=(
  "prints 0|0|1|0|argument: --gtest_filter=Suite.Case"
  "prints 3|3|1|0|argument: Z:\\dir with space\\test.exe"
  "silent 1,prints 0|0|2|1|argument: --gtest_filter=Suite.Case"
  "silent 1,prints 1|1|2|1|Running main()"
  "silent 5,silent 5|125|2|1|wine did not start Z:\\dir with space\\test.exe (twice; wine's status 5)"
  "silent 0|0|1|0|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r plan want_status want_calls want_servers want_text <<< "$entry"
  rm -f "$work/calls" "$work/wineserver-calls"
  tr ',' '\n' <<< "$plan" > "$work/plan"
  "$runner" "$work/bin/wine" 'Z:\dir with space\test.exe' --gtest_filter=Suite.Case > "$work/out" 2> "$work/err"
  status=$?
  calls=$(cat "$work/calls")
  servers=0
  [ -f "$work/wineserver-calls" ] && servers=$(wc -l < "$work/wineserver-calls")
  check "$plan" "[ $status -eq $want_status ]"
  check "$plan" "[ $calls -eq $want_calls ]"
  check "$plan" "[ $servers -eq $want_servers ]"
  [ -n "$want_text" ] && check "$plan" "grep -qF -- \"\$want_text\" \"$work/out\""
  if [ "$want_calls" -eq 2 ]; then
    # The retry is said, and the server asked for is a persistent one.
    check "$plan" "grep -q 'running it once more' \"$work/err\""
    check "$plan" "grep -qx -- '-p' \"$work/wineserver-calls\""
  else
    check "$plan" "! grep -q 'once more' \"$work/err\""
  fi
  # A program that ran is never reported as one Wine did not start.
  [ "$want_status" -ne 125 ] && check "$plan" "! grep -q 'did not start' \"$work/out\""
done
# The program's own output comes through whole on the retry, once.
rm -f "$work/calls"
printf 'silent 1\nprints 0\n' > "$work/plan"
"$runner" "$work/bin/wine" prog.exe a 'b c' > "$work/out" 2> /dev/null
check "output of the retry" "[ \"\$(grep -c 'Running main()' \"$work/out\")\" -eq 1 ] && grep -qx 'argument: b c' \"$work/out\""

if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
