#!/usr/bin/env bash
# Sets up, builds (warnings are errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset debug -G Ninja >/dev/null
cmake --build --preset debug
ctest --preset debug -j2 "$@"
