#!/usr/bin/env bash
# The main job: installs, builds, starts a local relay on loopback and a
# headless host against it. Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
b=${BUILD_DIR:-build}
"$b/relay/od-relay" "$@"
