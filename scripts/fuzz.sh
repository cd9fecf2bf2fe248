#!/usr/bin/env bash
# The fuzzing campaign: installs clang 16 (clang 14 cannot compile libstdc++ 12's
# std::expected) and its sanitizer runtimes, builds every libFuzzer target of fuzz/ (through
# ccache), runs each for SECONDS and prints one line per target and a total. A target that
# does not build, a crash, or a target that writes outside its own folders fails the run;
# crashing inputs land in build-fuzz/crashes/TARGET/.
#   bash scripts/fuzz.sh [SECONDS per target, default 60] [TARGET...]
# JOBS (default 3) compiler jobs; FUZZ_PARALLEL (default 1) targets run side by side.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
jobs=${JOBS:-3}
parallel=${FUZZ_PARALLEL:-1}
bash scripts/install-deps.sh || exit 1
if ! dpkg-query -W -f='${Status}\n' clang-16 libclang-rt-16-dev 2>/dev/null | grep -c 'install ok installed' | grep -q '^2$'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null ||
    { echo "fuzz: clang-16 could not be installed" >&2; exit 1; }
fi
# Paths relative to the tree, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build-fuzz -G Ninja -DONDARA_FUZZ=ON -DONDARA_TESTS=OFF -DONDARA_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null || exit 1
targets=${*:-$(cmake --build build-fuzz --target help | grep -o '^fuzz_[a-z0-9_]*' | sort -u)}
# -k 0: every target that can be built is, so the run names all that cannot.
nice cmake --build build-fuzz -- -k 0 -j"$jobs" $targets >build-fuzz/build.log 2>&1

# The machine places a target must never write to; each runs with HOME, the config
# folder, the registry root, ProgramData and TMPDIR inside a folder of its own.
outside=(/var/lib/ondara /var/lib/Ondara /var/lib/Ondara\ Tunnel /var/lib/ondara-tunnel)
outside_state() { for p in "${outside[@]}"; do [ -e "$p" ] && find "$p" -printf '%p %T@\n' 2>/dev/null; done | sort; }

run_one() {
  local name=$1 bin=build-fuzz/fuzz/$1 corpus=build-fuzz/corpus/$1 crashes=build-fuzz/crashes/$1
  local home=build-fuzz/run/$1 result=build-fuzz/run/$1.result
  mkdir -p "$corpus" "$crashes"
  rm -rf "$home" && mkdir -p "$home"/{home,config,reg,pd,tmp}
  local seeds=() d
  for d in fuzz/*/corpus; do [ -d "$d" ] && grep -q "$(basename "$(dirname "$d")")" <<<"$name" && seeds+=("$d"); done
  local log=build-fuzz/corpus/$name.log root=$PWD/$home
  HOME=$root/home VN_CONFIG=$root/config VN_REGISTRY_ROOT=$root/reg ProgramData=$root/pd TMPDIR=$root/tmp \
    "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local execs files found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  found=$(find "$crashes" -type f | wc -l)
  [ $rc -ne 0 ] && [ "$found" -eq 0 ] && found=1
  echo "${execs:-0} $files $found" >"$result"
}

before=$(outside_state)
failed=0 total_execs=0 total_corpus=0 total_crashes=0 count=0
running=0
for name in $targets; do
  [ -x "build-fuzz/fuzz/$name" ] || continue
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n; running=$((running - 1)); fi
done
wait
printf '%-28s %12s %8s %8s\n' target executions corpus crashes
for name in $targets; do
  count=$((count + 1))
  if [ ! -x "build-fuzz/fuzz/$name" ]; then
    printf '%-28s %s\n' "$name" "DOES NOT BUILD (see build-fuzz/build.log)"
    failed=1
    continue
  fi
  read -r execs files found <"build-fuzz/run/$name.result"
  printf '%-28s %12s %8s %8s\n' "$name" "$execs" "$files" "$found"
  total_execs=$((total_execs + execs))
  total_corpus=$((total_corpus + files))
  total_crashes=$((total_crashes + found))
  [ "$found" -gt 0 ] && { failed=1; echo "  crash: $(ls "build-fuzz/crashes/$name" | head -3 | tr '\n' ' ') (log build-fuzz/corpus/$name.log)"; }
done
printf '%-28s %12s %8s %8s\n' "total ($count targets, ${seconds} s each)" "$total_execs" "$total_corpus" "$total_crashes"
# New or changed entries only: other programs on the machine may remove what they made.
written=$(comm -13 <(echo "$before") <(outside_state) | sed '/^$/d')
if [ -n "$written" ]; then
  echo "fuzz: a target wrote outside its own folders (or something else did meanwhile):" >&2
  echo "$written" >&2
  failed=1
fi
exit $failed
