#!/usr/bin/env bash
# Builds the Debian package of DuskLedger Recorder with CPack: the three
# programs with the files that travel with them, a menu entry and an icon
# (cmake/linux_install.cmake), stripped, with the Debian dependencies
# dpkg-shlibdeps finds for the libraries they link.
#
# Usage: scripts/package-linux.sh [build-folder]
#   build-folder: a configured build of this checkout (default build/default,
#   configured and built by scripts/setup.sh when missing). Only the three
#   programs and the compressed manual pages and changelog are (re)built.
# Prints the path of the .deb on its last line: <build-folder>/packages/
#   duskledger-recorder_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

# CPack's Debian generator finds the programs it strips and hands to
# dpkg-shlibdeps with `file`, which a minimal Debian system lacks.
scripts/ensure_packages.sh dpkg-dev cmake ninja-build file
if [ ! -f "$build/CMakeCache.txt" ]; then
  scripts/setup.sh default >&2
fi
cmake "$build" >/dev/null
cmake --build "$build" --target duskledger-recorder export-showdown-archive migrate-showdown-v2 \
  dl_linux_docs >&2
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake) >"$build/cpack.log" 2>&1 || {
  cat "$build/cpack.log" >&2
  exit 1
}
deb="$(ls "$build"/packages/*.deb)"
echo "== $(basename "$deb"): $(du -h "$deb" | cut -f1)" >&2
dpkg-deb -f "$deb" Package Version Architecture Section Depends Recommends >&2
realpath "$deb"
