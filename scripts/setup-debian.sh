#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, plus any packages
# named as arguments. Idempotent, and quick when everything is already there
# (no apt call at all then).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libyaml-dev nlohmann-json3-dev libssl-dev libsecret-1-dev libcurl4-openssl-dev
  libcpp-httplib-dev libarchive-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-yaml python3-venv python3-wheel-whl
  gnome-keyring dbus libsecret-tools python3-cryptography
  clang libclang-rt-dev
)
# Extra packages a caller needs besides (scripts/test.sh: the cross compiler).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the end-to-end tests with the official MCP client; any
# installation on PATH will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
