#!/usr/bin/env bash
# The sources the Windows build compiles in because Debian ships no mingw build
# of them: SQLite (the same release as the Linux libsqlite3) and the sources of
# Boost.Program_options. Both come from Debian's own source packages, fetched
# with `apt-get source` through deb-src entries kept in a sources list inside
# the build folder (the machine's apt sources stay untouched), pinned by
# version and by the SHA-256 of every archive.
#
# Usage: scripts/windows-sources.sh <folder>
# Leaves in <folder>: sqlite/sqlite3.c, sqlite/sqlite3.h (the amalgamation,
# generated the way the upstream build does it, Debian's patches applied) and
# boost/libs/program_options/src/*.cpp. Does nothing when they are already
# there for these pins.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "$1")"

SQLITE_VERSION="3.40.1-2+deb12u2"
SQLITE_ARCHIVES=(
  "sqlite3_3.40.1-2+deb12u2.dsc ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23"
  "sqlite3_3.40.1.orig.tar.xz aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
  "sqlite3_3.40.1.orig-www.tar.xz a5e95a18d1b59729278860559ded78751b9163ffb5bb906c5cd24c015f71d5fd"
  "sqlite3_3.40.1-2+deb12u2.debian.tar.xz 0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca"
)
BOOST_VERSION="1.74.0+ds1-21"
BOOST_ARCHIVES=(
  "boost1.74_1.74.0+ds1-21.dsc 864ad1a08599ac878b277acbd55cd29602ca575951a986f5f3e5a63f423fef04"
  "boost1.74_1.74.0+ds1.orig.tar.xz 192f5df504d282cb81288f88232d8af45b64a9ab531e1c7cf8ae955f16f6bb28"
  "boost1.74_1.74.0+ds1-21.debian.tar.xz 6549dab4824c781e0510272ac352f9e0367d4d47c16c94989e5ec7447fd8f0d8"
)
stamp="$out/sources.stamp"
pins="sqlite3=$SQLITE_VERSION boost1.74=$BOOST_VERSION"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$pins" ]; then
  exit 0
fi

# The host's SQLite must be the release we compile in for Windows.
host_sqlite="$(dpkg-query -W -f='${Version}' libsqlite3-dev 2>/dev/null || true)"
if [ "$host_sqlite" != "$SQLITE_VERSION" ]; then
  echo "windows-sources: the Linux build uses libsqlite3-dev $host_sqlite, the pin is $SQLITE_VERSION;" \
    "update SQLITE_VERSION and its digests together" >&2
  exit 1
fi
scripts/ensure_packages.sh dpkg-dev xz-utils tcl make gcc

apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$out/downloads"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
} >"$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" update >"$out/apt-update.log" 2>&1 || {
  cat "$out/apt-update.log"
  exit 1
}

# Fetches one source package at its pinned version and checks every archive.
fetch() {
  local package="$1"
  shift
  (cd "$out/downloads" && apt-get "${apt_options[@]}" source --download-only "$package") >"$out/apt-source.log" 2>&1 || {
    cat "$out/apt-source.log"
    exit 1
  }
  local entry name digest
  for entry in "$@"; do
    name="${entry% *}"
    digest="${entry#* }"
    echo "$digest  $out/downloads/$name" | sha256sum --quiet -c - || {
      echo "windows-sources: $name does not have the pinned SHA-256" >&2
      exit 1
    }
  done
}

echo "== SQLite $SQLITE_VERSION from Debian's source package"
fetch "sqlite3=$SQLITE_VERSION" "${SQLITE_ARCHIVES[@]}"
rm -rf "$out/sqlite-src" "$out/sqlite-build" "$out/sqlite"
dpkg-source --no-check -x "$out/downloads/${SQLITE_ARCHIVES[0]% *}" "$out/sqlite-src" >/dev/null
mkdir -p "$out/sqlite-build" "$out/sqlite"
# The amalgamation is generated as the upstream build does it (tclsh and the
# host compiler build its generators); nothing is compiled for Linux here.
(cd "$out/sqlite-build" && "$out/sqlite-src/configure" --disable-tcl >configure.log 2>&1 &&
  make sqlite3.c >make.log 2>&1) || {
  tail -30 "$out/sqlite-build/"*.log
  exit 1
}
cp "$out/sqlite-build/sqlite3.c" "$out/sqlite-build/sqlite3.h" "$out/sqlite/"
rm -rf "$out/sqlite-src" "$out/sqlite-build"

echo "== Boost.Program_options sources from Debian's boost1.74 $BOOST_VERSION"
fetch "boost1.74=$BOOST_VERSION" "${BOOST_ARCHIVES[@]}"
rm -rf "$out/boost"
mkdir -p "$out/boost"
# Only the library's own sources; its headers are the host's (the same
# package version, Debian's patches applied, libboost-program-options-dev).
tar -xJf "$out/downloads/${BOOST_ARCHIVES[1]% *}" -C "$out/boost" --strip-components=1 \
  --wildcards '*/libs/program_options/src/*'
# Debian patches that touch those sources are applied to them.
tar -xJf "$out/downloads/${BOOST_ARCHIVES[2]% *}" -C "$out/boost" debian/patches
while read -r patch; do
  [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] || continue
  if grep -q '^+++ [^ ]*libs/program_options/src/' "$out/boost/debian/patches/$patch"; then
    (cd "$out/boost" && patch -s -p1 <"debian/patches/$patch")
  fi
done <"$out/boost/debian/patches/series"
rm -rf "$out/boost/debian" "$out/downloads"
echo "$pins" >"$stamp"
