#!/usr/bin/env bash
# A throw-away place to try mcp-quorvel without 1C: a simulated platform
# build, a sample file infobase listed for a private home directory, a stack
# root and the settings that tie them together, plus a launcher.
#
# Usage: scripts/sandbox.sh [DIR]      (DIR defaults to a new /tmp directory)
# QUORVEL_BIN and QUORVEL_SIM name the program and the platform simulator;
# otherwise they are taken from build/release or build/debug, building a
# release tree when neither has them.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
version=8.3.24.1467
port=${QUORVEL_SANDBOX_PORT:-8773}

find_built() {
  local name=$1 rel=$2 b
  for b in "$src/build/release" "$src/build/debug"; do
    if [ -x "$b/$rel" ]; then
      echo "$b/$rel"
      return
    fi
  done
}

bin=${QUORVEL_BIN:-$(find_built mcp-quorvel mcp-quorvel)}
sim=${QUORVEL_SIM:-$(find_built quorvel-sim tests/sim/quorvel-sim)}
if [ -z "$bin" ] || [ -z "$sim" ]; then
  echo "sandbox: building mcp-quorvel and the platform simulator (build/release) ..." >&2
  "$src/scripts/setup-debian.sh"
  cmake --preset release -S "$src" -G Ninja >/dev/null
  cmake --build "$src/build/release" -j2 --target mcp-quorvel quorvel-sim >&2
  bin=${QUORVEL_BIN:-$src/build/release/mcp-quorvel}
  sim=${QUORVEL_SIM:-$src/build/release/tests/sim/quorvel-sim}
fi
bin=$(realpath "$bin")
sim=$(realpath "$sim")

dir=${1:-}
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-sandbox.XXXXXX")
elif [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
  # Only ever clear a directory this script made.
  if [ ! -f "$dir/.quorvel-sandbox" ]; then
    echo "sandbox: $dir exists and is not empty; name a new directory" >&2
    exit 1
  fi
  rm -rf -- "$dir/platform" "$dir/infobases" "$dir/home" "$dir/stack" "$dir/bin"
fi
mkdir -p "$dir"
dir=$(realpath "$dir")
touch "$dir/.quorvel-sandbox"

# The platform: one build whose programs are the simulator under their own
# names (it picks its behaviour from the name it is run by).
mkdir -p "$dir/bin" "$dir/platform/$version"
cp "$sim" "$dir/bin/quorvel-sim"
for p in 1cv8 ibcmd rac; do ln -s "$dir/bin/quorvel-sim" "$dir/platform/$version/$p"; done

# A sample file infobase, made by the simulated platform itself, and listed
# where the platform's launcher keeps its list for this (private) home.
ib="$dir/infobases/demo"
mkdir -p "$ib" "$dir/home/.1C/1cestart"
"$dir/platform/$version/1cv8" CREATEINFOBASE "File=\"$ib\";Locale=\"en_US\";" \
  /DisableStartupDialogs /DisableStartupMessages /Out "$dir/infobases/create.log" >/dev/null
printf '[Demo]\r\nConnect=File="%s";\r\nID=00000000-0000-0000-0000-000000000001\r\n' "$ib" \
  >"$dir/home/.1C/1cestart/ibases.v8i"

mkdir -p "$dir/stack"
cat >"$dir/quorvel.yaml" <<YAML
# Sandbox settings: everything stays under $dir.
stack_root: "$dir/stack"
port: $port
platform_roots: ["$dir/platform"]
secret_backend: env
YAML

# The store key lives beside the sandbox, readable by its owner only, and
# never on a command line.
umask 077
key=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_')
printf 'MCP_QUORVEL_KEY=%s\nHOME=%s\n' "$key" "$dir/home" >"$dir/sandbox.env"
umask 022
cat >"$dir/serve.sh" <<SH
#!/bin/sh
# Serves the sandbox; extra arguments go to mcp-quorvel (e.g. --transport stdio).
set -a
. "$dir/sandbox.env"
set +a
exec "$bin" --config "$dir/quorvel.yaml" "\$@"
SH
chmod +x "$dir/serve.sh"

json_path=$(printf '%s' "$dir/serve.sh" | sed 's/\\/\\\\/g; s/"/\\"/g')
cat <<TXT
Sandbox ready in $dir
  simulated platform $version   $dir/platform/$version
  sample file infobase 'Demo'    $ib
  stack root                     $dir/stack

Serve it over HTTP (Streamable HTTP at http://127.0.0.1:$port/mcp, SSE at http://127.0.0.1:$port/sse):
  $dir/serve.sh

Or let an MCP client start it over stdio, with this in the client's configuration:
{
  "mcpServers": {
    "quorvel-sandbox": {
      "command": "$json_path",
      "args": ["--transport", "stdio"]
    }
  }
}

Things to try: host_info, list_platforms, list_infobases; then
set_profile name=demo kind=file file=$ib, backup_infobase profile=demo,
install_mcp_server name=onec (a dry run; add execute=true to install).
Throw it all away with: rm -rf $dir
TXT
