#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (clang 14 cannot compile libstdc++ 12's
# std::expected) and runs each for a while: bash scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if ! dpkg-query -W -f='${Status}' clang-16 libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
seconds=${1:-20}
cmake -S . -B build-fuzz -G Ninja -DONDARA_FUZZ=ON -DONDARA_TESTS=OFF -DONDARA_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
cmake --build build-fuzz
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  echo "== $target"
  mkdir -p "build-fuzz/corpus/$(basename "$target")"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$(basename "$target")" 2>&1 | tail -1
done
