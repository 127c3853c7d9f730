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
  # The desktop window: Qt Widgets, a virtual display for its screenshots and
  # runs without a desktop, and the fonts it falls back to where Segoe UI and
  # Consolas are missing (look-alikes of their widths; DejaVu for every mark).
  qt6-base-dev xvfb xauth fonts-open-sans fonts-inconsolata fonts-dejavu-core
  # scripts/screenshots.sh clicks the window on the virtual display.
  xdotool
  # The tray tests (tests/desktop_tray) need a system tray on the virtual display.
  trayer
  # The fuzz targets (fuzz/, bench/fuzz.sh): clang and its libFuzzer runtime.
  clang libclang-rt-dev
)
scripts/ensure_packages.sh "${packages[@]}"

cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
