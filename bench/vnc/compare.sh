#!/usr/bin/env bash
# The host against x11vnc and TigerVNC's x0vncserver (each to a TigerVNC viewer) on one private
# screen, in one run; see README (Benchmarks).
# usage: bench/vnc/compare.sh [SECONDS] [--rounds N] [WORKLOAD...]
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec "${BUILD_DIR:-build}/bench/vnc_compare" "$@"
