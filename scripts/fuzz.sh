#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (ASan+UBSan) and runs
# each for a bounded time, starting from its seed corpus in the tree.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target name...]
# Fails when any target crashes, leaks, trips a sanitizer or one of
# its own checks; the input that did it is left in <build>/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
build="${QUORVEL_FUZZ_DIR:-build/fuzz}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is missing (scripts/setup-debian.sh installs it)" >&2
  exit 1
fi
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF -DQUORVEL_WERROR=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target fuzz_all -j2

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
summary=()
status=0
for t in "${targets[@]}"; do
  # New inputs the run finds go to a working corpus in the build tree; the
  # seeds in the tree stay as they were written.
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$build/$t.log"
  echo "fuzz: $t for ${seconds}s" >&2
  rc=0
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  if ((rc != 0)); then
    status=1
    summary+=("$(printf '%-22s FAILED (exit %s) after %s executions, see %s' "$t" "$rc" "${execs:-?}" "$log")")
    tail -n 60 "$log" >&2
    continue
  fi
  summary+=("$(printf '%-22s %12s executions in %ss' "$t" "${execs:-?}" "$seconds")")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit "$status"
