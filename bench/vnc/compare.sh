#!/usr/bin/env bash
# The host against x11vnc + TigerVNC viewer on one private screen; see README (Benchmarks).
# usage: bench/vnc/compare.sh [SECONDS] [WORKLOAD...]
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${BUILD_DIR:-build}/bench/vnc_compare" "$@"
