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
scripts/ensure_packages.sh "${packages[@]}"

cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
