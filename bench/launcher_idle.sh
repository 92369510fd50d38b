#!/usr/bin/env bash
# The idle launcher with a ready app that sends no heartbeat, against the
# floor launcher and the library-free spawner: resident memory and context
# switches over 30 s.
#   bash bench/launcher_idle.sh BUILD_DIR
set -euo pipefail
"$1/launcher_bench" --idle 30
