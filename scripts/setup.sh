#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), then configures
# and builds one preset. Usage: scripts/setup.sh [default|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl
  libsqlite3-dev rapidjson-dev libssl-dev libcurl4-openssl-dev
  libboost-program-options-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev sqlite3 strace
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
