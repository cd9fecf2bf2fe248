#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier (unit, integration, x11, audio).
# Interrupted (Ctrl-C, SIGTERM, hang-up) it ends ctest, every test and their children, and
# the private X and sound servers, then exits with 130.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# Most end-to-end cases wait on servers and windows rather than compute: on a small machine
# twice as many side by side keep its cores busy.
cores=$(nproc)
jobs=${JOBS:-$((cores < 4 ? 2 * cores : cores))}
# The window suites run one case at a time on each X display: one display for every two
# jobs (test-env.sh starts one more for the other tiers).
displays=$((jobs / 2))
export ONDARA_TEST_DISPLAY_COUNT=${ONDARA_TEST_DISPLAY_COUNT:-$((displays < 1 ? 1 : displays > 4 ? 4 : displays))}
source scripts/test-env.sh

# ctest leads a process group of its own, so one signal reaches it and every test it runs;
# the tests' children die with their test.
ctest_pid=
test_interrupted() {
  trap - INT TERM HUP
  if [ -n "$ctest_pid" ]; then
    kill -TERM -- "-$ctest_pid" 2>/dev/null || true
    for _ in $(seq 20); do
      kill -0 "$ctest_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  echo "test.sh: interrupted" >&2
  exit 130
}
trap test_interrupted INT TERM HUP
# A case that fails runs once more: the end-to-end tiers run real servers and windows side
# by side, and a stall of the machine should not fail the run. Its first failure and output
# stay in the log, and the cases that needed the second try are listed at the end.
log="${BUILD_DIR:-build}/Testing/test-sh.log"
mkdir -p "$(dirname "$log")"
setsid ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 300 -j"$jobs" \
  --repeat until-pass:2 ${ONDARA_TEST_RESOURCES:+--resource-spec-file "$ONDARA_TEST_RESOURCES"} -O "$log" "$@" &
ctest_pid=$!
rc=0
wait "$ctest_pid" || rc=$?
retried=$(grep -E '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception|Not Run)' "$log" |
  sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u || true)
if [ -n "$retried" ]; then
  echo "test.sh: cases that failed a first time (passed on the second try unless listed as failed above):"
  echo "$retried" | sed 's/^/  /'
fi
exit "$rc"
