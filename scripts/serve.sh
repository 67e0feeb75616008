#!/usr/bin/env bash
# Sets up, builds a release binary and serves on ./stack with the default
# transport (HTTP on 127.0.0.1:8772). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset release -G Ninja >/dev/null
cmake --build --preset release
exec build/release/mcp-quorvel --stack-root ./stack "$@"
