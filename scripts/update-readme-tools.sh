#!/usr/bin/env bash
# Regenerates the tool catalogue section of README.md (between the
# tools:begin and tools:end markers) from the registry of a built binary.
# Usage: scripts/update-readme-tools.sh [path/to/mcp-quorvel]
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${1:-}"
if [ -z "$bin" ]; then
  for b in build/debug/mcp-quorvel build/release/mcp-quorvel; do
    if [ -x "$b" ]; then bin=$b; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "update-readme-tools: no built mcp-quorvel found; build first or pass its path" >&2
  exit 1
fi
grep -q '^<!-- tools:begin -->$' README.md && grep -q '^<!-- tools:end -->$' README.md || {
  echo "update-readme-tools: README.md lacks the tools:begin / tools:end markers" >&2
  exit 1
}
table=$(mktemp)
out=$(mktemp)
trap 'rm -f "$table" "$out"' EXIT
"$bin" --list-tools >"$table"
awk -v table="$table" '
  /^<!-- tools:begin -->$/ { print; while ((getline line < table) > 0) print line; skipping = 1; next }
  /^<!-- tools:end -->$/ { skipping = 0 }
  !skipping { print }
' README.md >"$out"
cat "$out" >README.md
echo "update-readme-tools: README.md catalogue regenerated from $bin" >&2
