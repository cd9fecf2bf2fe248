#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier (unit, integration, x11, audio).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
source scripts/test-env.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --timeout 300 -j"${JOBS:-$(nproc)}" "$@"
