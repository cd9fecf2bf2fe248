#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# Without debug information by default: a cold build takes about 40 % less compiler time
# (and a tenth of the disk), and neither the program nor the tests need it. A developer who
# debugs sets BUILD_TYPE=RelWithDebInfo (or Debug) for a fresh build folder.
default_type=Release
# ccache: paths relative to the tree, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# ONDARA_PCH=ON: the suites share one precompiled header; less compiler time in a cold build
# (CI), but ccache cannot share those objects with another build folder.
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-$default_type}" \
    -DONDARA_PCH="${ONDARA_PCH:-OFF}" >/dev/null
fi
cmake --build "$build_dir" -- -j"${JOBS:-$(nproc)}"
