#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# Without debug information by default: a cold build takes about 40 % less compiler time
# (and a tenth of the disk), and neither the program nor the tests need it. A developer who
# debugs sets BUILD_TYPE=RelWithDebInfo (or Debug) for a fresh build folder.
default_type=Release
# ccache: paths relative to the tree, so clones in other folders share the cache. With the
# two sloppiness flags ccache keeps the suites' precompiled header and the objects built with
# it (it compares the header's bytes); the header holds system headers only.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros
# ONDARA_PCH (ON unless set): the suites share one precompiled header of GoogleTest and the
# standard library, about a quarter less compiler time for their files in a cold build (CI).
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-$default_type}" \
    -DONDARA_PCH="${ONDARA_PCH:-ON}" >/dev/null
fi
cmake --build "$build_dir" -- -j"${JOBS:-$(nproc)}"
