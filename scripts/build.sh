#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# CI builds without debug information: faster, and the tests need none.
default_type=RelWithDebInfo
[ -n "${CI:-}" ] && default_type=Release
# ccache: paths relative to the tree, so clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-$default_type}" >/dev/null
fi
cmake --build "$build_dir" -- -j"${JOBS:-$(nproc)}"
