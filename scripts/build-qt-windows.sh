#!/usr/bin/env bash
# Qt 6 Widgets for the Windows build of the window: Debian's own qt6-base
# source package (6.4.2, the release the Linux build uses, whose moc, rcc and
# uic the cross build runs), fetched with `apt-get source` through deb-src
# entries kept in a sources list of the cache folder (the machine's apt
# sources stay untouched), pinned by version and by the SHA-256 of every
# archive, cross-built with mingw-w64 (posix threads) once into a cache folder
# outside the checkout.
#
# The cache folder is keyed by the Qt source version, the mingw compiler
# version and a digest of this script and of the patch it applies; the file
# `complete` is written last, so a folder without it is an interrupted build
# and is rebuilt. The build tree and the downloads are removed afterwards.
# Takes about an hour of wall time on two cores; does nothing when the cache
# is there.
#
# Usage: scripts/build-qt-windows.sh [-jN]   builds (or finds) the cache
#        scripts/build-qt-windows.sh --path  prints the cache's Qt prefix
#                                           (exit 1 when it is not built)
# Settings: DL_QT_WINDOWS_CACHE (default
#   ${XDG_CACHE_HOME:-$HOME/.cache}/duskledger-recorder/qt-windows).
set -euo pipefail
cd "$(dirname "$0")/.."

QT_VERSION="6.4.2+dfsg-10"
QT_ARCHIVES=(
  "qt6-base_6.4.2+dfsg-10.dsc 1b4b5c8610a553d4211fa81e268b1a3b0a6339ae5444fdb7e60d7616da651970"
  "qt6-base_6.4.2+dfsg.orig.tar.xz 4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e"
  "qt6-base_6.4.2+dfsg-10.debian.tar.xz d1a2621b1acb1606db7274ccdb96654564cea04af836c5b86da94e150714d16c"
)
PATCH="scripts/patches/qt6-base-6.4.2-windows-directwrite-guard.patch"
CXX=x86_64-w64-mingw32-g++-posix
CC=x86_64-w64-mingw32-gcc-posix

jobs=2
mode=build
for arg in "$@"; do
  case "$arg" in
    --path) mode=path ;;
    -j*) jobs="${arg#-j}" ;;
    *)
      echo "usage: $0 [-jN] [--path]" >&2
      exit 2
      ;;
  esac
done

cache_root="${DL_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/duskledger-recorder/qt-windows}"
mingw_version="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || true)"
if [ -z "$mingw_version" ]; then
  if [ "$mode" = path ]; then
    exit 1
  fi
  scripts/ensure_packages.sh g++-mingw-w64-x86-64-posix
  mingw_version="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
fi
digest="$(cat "$0" "$PATCH" | sha256sum | cut -c1-12)"
key="qt6-base-${QT_VERSION}_mingw-${mingw_version}_${digest}"
key="${key//[^A-Za-z0-9._+-]/_}"
folder="$cache_root/$key"
prefix="$folder/qt"

if [ -f "$folder/complete" ]; then
  if [ "$mode" = path ]; then
    echo "$prefix"
  else
    echo "build-qt-windows: Qt for Windows is already built in $prefix"
  fi
  exit 0
fi
if [ "$mode" = path ]; then
  exit 1
fi

mkdir -p "$cache_root"
# One build at a time for a cache folder.
exec 9>"$cache_root/$key.lock"
if ! flock -n 9; then
  echo "build-qt-windows: another build of $key is running; waiting for it"
  flock 9
  if [ -f "$folder/complete" ]; then
    echo "build-qt-windows: Qt for Windows is built in $prefix"
    exit 0
  fi
fi

started=$SECONDS
echo "build-qt-windows: building Qt $QT_VERSION for Windows into $folder (-j$jobs)"
scripts/ensure_packages.sh dpkg-dev xz-utils cmake ninja-build g++-mingw-w64-x86-64-posix qt6-base-dev \
  qt6-base-dev-tools

rm -rf "$folder"
work="$folder/work"
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/downloads"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
} >"$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" update >"$work/apt-update.log" 2>&1 || {
  cat "$work/apt-update.log"
  exit 1
}
(cd "$work/downloads" && apt-get "${apt_options[@]}" source --download-only "qt6-base=$QT_VERSION") \
  >"$work/apt-source.log" 2>&1 || {
  cat "$work/apt-source.log"
  exit 1
}
for entry in "${QT_ARCHIVES[@]}"; do
  name="${entry% *}"
  echo "${entry#* }  $work/downloads/$name" | sha256sum --quiet -c - || {
    echo "build-qt-windows: $name does not have the pinned SHA-256" >&2
    exit 1
  }
done
# Debian's patches applied (dpkg-source), then the one this build needs.
dpkg-source --no-check -x "$work/downloads/${QT_ARCHIVES[0]% *}" "$work/src" >/dev/null
patch -s -d "$work/src" -p1 <"$PATCH"
rm -rf "$work/downloads"

# The tool chain of the Qt build: DLLs with the C and C++ runtimes and
# winpthread linked in, so that nothing of the tool chain is shipped.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
EOF

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
features=(
  # What the window uses: Core, Gui, Widgets, Test; the windows and offscreen
  # platform plugins.
  -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON
  # Everything else off.
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no
  -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_direct2d1_1=OFF
  # Debian's source has no wintab headers.
  -DFEATURE_tabletevent=OFF
  -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_pkg_config=OFF -DFEATURE_androiddeployqt=OFF
  -DFEATURE_sql_sqlite=OFF -DFEATURE_openssl=OFF
  # The libraries Qt bundles, not the host's.
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF -DFEATURE_system_md4c=OFF
)
echo "== configuring"
cmake -G Ninja -S "$work/src" -B "$work/build" \
  -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  "${launcher[@]}" "${features[@]}" >"$work/configure.log" 2>&1 || {
  tail -60 "$work/configure.log"
  exit 1
}
grep -E 'Qt Widgets|Qt Gui|Windows|Direct|FreeType|HarfBuzz|PCRE2|zlib|Using system' "$work/build/config.summary" 2>/dev/null | head -30 || true
echo "== building ($(ninja -C "$work/build" -t targets all 2>/dev/null | grep -c '\.obj:' || true) objects)"
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
  grep -B2 -A20 'FAILED:' "$work/build.log" | head -80
  tail -20 "$work/build.log"
  exit 1
}
cmake --install "$work/build" >"$work/install.log" 2>&1 || {
  tail -40 "$work/install.log"
  exit 1
}
cp "$work/build/config.summary" "$folder/config.summary" 2>/dev/null || true
rm -rf "$work"
{
  echo "qt6-base $QT_VERSION"
  echo "mingw $mingw_version"
  echo "script+patch $digest"
  echo "built in $((SECONDS - started)) s on $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "size $(du -sh "$prefix" | cut -f1)"
} >"$folder/complete.tmp"
mv "$folder/complete.tmp" "$folder/complete"
cat "$folder/complete"
echo "build-qt-windows: Qt for Windows is in $prefix"
