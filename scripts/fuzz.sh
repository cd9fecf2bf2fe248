#!/usr/bin/env bash
# The fuzzing campaign: installs clang 16 (clang 14 cannot compile libstdc++ 12's
# std::expected) and its sanitizer runtimes, builds every libFuzzer target of fuzz/,
# runs each for SECONDS and prints one line per target and a total. A target that does
# not build or a crash fails the run; crashing inputs land in build-fuzz/crashes/TARGET/.
#   bash scripts/fuzz.sh [SECONDS per target, default 60]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${JOBS:-3}
bash scripts/install-deps.sh || exit 1
if ! dpkg-query -W -f='${Status}\n' clang-16 libclang-rt-16-dev 2>/dev/null | grep -c 'install ok installed' | grep -q '^2$'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null ||
    { echo "fuzz: clang-16 could not be installed" >&2; exit 1; }
fi
cmake -S . -B build-fuzz -G Ninja -DONDARA_FUZZ=ON -DONDARA_TESTS=OFF -DONDARA_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null || exit 1
targets=$(cmake --build build-fuzz --target help | grep -o '^fuzz_[a-z0-9_]*' | sort -u)
# -k 0: every target that can be built is, so the run names all that cannot.
nice cmake --build build-fuzz -- -k 0 -j"$jobs" $targets >build-fuzz/build.log 2>&1
failed=0 total_execs=0 total_corpus=0 total_crashes=0 count=0
printf '%-28s %12s %8s %8s\n' target executions corpus crashes
for name in $targets; do
  bin=build-fuzz/fuzz/$name
  count=$((count + 1))
  if [ ! -x "$bin" ]; then
    printf '%-28s %s\n' "$name" "DOES NOT BUILD (see build-fuzz/build.log)"
    failed=1
    continue
  fi
  corpus=build-fuzz/corpus/$name crashes=build-fuzz/crashes/$name
  mkdir -p "$corpus" "$crashes"
  seeds=()
  for d in fuzz/*/corpus; do [ -d "$d" ] && grep -q "$(basename "$(dirname "$d")")" <<<"$name" && seeds+=("$d"); done
  log=build-fuzz/corpus/$name.log
  "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  found=$(find "$crashes" -type f | wc -l)
  [ $rc -ne 0 ] && [ "$found" -eq 0 ] && found=1
  printf '%-28s %12s %8s %8s\n' "$name" "${execs:-?}" "$files" "$found"
  total_execs=$((total_execs + ${execs:-0}))
  total_corpus=$((total_corpus + files))
  total_crashes=$((total_crashes + found))
  [ "$found" -gt 0 ] && { failed=1; echo "  crash: $(ls "$crashes" | head -3 | tr '\n' ' ') (log $log)"; }
done
printf '%-28s %12s %8s %8s\n' "total ($count targets, ${seconds} s each)" "$total_execs" "$total_corpus" "$total_crashes"
exit $failed
