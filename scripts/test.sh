#!/usr/bin/env bash
# Sets up, builds (warnings are errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh g++-mingw-w64-x86-64-posix
# The end-to-end client tests need their npm packages, exactly as locked.
if [ ! -f tests/e2e/node_modules/.package-lock.json ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]; then
  npm ci --prefix tests/e2e --no-audit --no-fund
fi
cmake --preset debug -G Ninja >/dev/null
cmake --build --preset debug
ctest --preset debug -j2 "$@"
# The Windows halves are not built here: the cross compiler checks them.
scripts/check-windows.sh
# Then the whole suite again under AddressSanitizer and UndefinedBehavior-
# Sanitizer, and every fuzz target for a bounded time (QUORVEL_FUZZ_SECONDS
# each, default 30); QUORVEL_CI_EXTRA=0 skips both for a quicker local run.
if [ "${QUORVEL_CI_EXTRA:-1}" != 0 ]; then
  scripts/test-asan.sh "$@"
  scripts/fuzz.sh "${QUORVEL_FUZZ_SECONDS:-30}"
fi
