#!/usr/bin/env bash
# The Debian package, as a player's system sees it: built by
# scripts/package-linux.sh, installed with dpkg into a clean root of its own
# (dpkg --root: an empty dpkg database, nothing of the machine's), then
#  - its file list is exactly the expected one,
#  - the Depends line names the libraries the programs link, and apt can
#    satisfy them on this Debian release,
#  - the installed programs run through their /usr/bin links and find the
#    files that travel with them (`--worker version` prints the version of
#    the packaged recorder-version.json), from any working folder,
#  - desktop-file-validate passes on the menu entry, whose icon is installed,
#  - removing the package leaves nothing of it behind.
# Usage: tests/package/linux_package_test.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
build="${1:-build/default}"
scripts/ensure_packages.sh --no-install-recommends desktop-file-utils dpkg-dev

deb="$(scripts/package-linux.sh "$build" | tail -1)"
work="$(mktemp -d -t dl-deb-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

echo "== installing $(basename "$deb") into a clean root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The root has no other package, so the dependencies are checked below
# against the machine instead (apt-get --simulate).
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}
status="$(dpkg --root="$root" -s duskledger-recorder | sed -n 's/^Status: //p')"
[ "$status" = "install ok installed" ] || fail "package status: $status"

echo "== file list"
expected="/usr/bin/duskledger-recorder
/usr/bin/export-showdown-archive
/usr/bin/migrate-showdown-v2
/usr/lib/duskledger-recorder/bin/duskledger-recorder
/usr/lib/duskledger-recorder/bin/export-showdown-archive
/usr/lib/duskledger-recorder/bin/migrate-showdown-v2
/usr/lib/duskledger-recorder/bin/recorder-version.json
/usr/lib/duskledger-recorder/bin/update-manifest.json
/usr/share/applications/duskledger-recorder.desktop
/usr/share/icons/hicolor/scalable/apps/duskledger-recorder.svg"
actual="$(dpkg --root="$root" -L duskledger-recorder | while read -r path; do
  [ -d "$root$path" ] && [ ! -L "$root$path" ] || echo "$path"
done | sort)"
if [ "$actual" != "$expected" ]; then
  fail "file list"
  diff <(echo "$expected") <(echo "$actual") || true
fi
for program in duskledger-recorder export-showdown-archive migrate-showdown-v2; do
  [ "$(readlink "$root/usr/bin/$program")" = "../lib/duskledger-recorder/bin/$program" ] ||
    fail "/usr/bin/$program is not the relative link to the program"
  if file "$root/usr/lib/duskledger-recorder/bin/$program" | grep -q 'not stripped'; then
    fail "$program is not stripped"
  fi
done
cmp -s resources/recorder-version.json "$root/usr/lib/duskledger-recorder/bin/recorder-version.json" ||
  fail "the packaged recorder-version.json is not the repository's"

echo "== dependencies"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for needed in libqt6widgets6 libsqlite3-0 libcurl4 libssl3 libboost-program-options1.74.0 ca-certificates; do
  echo "$depends" | grep -q "\b$needed\b" || fail "Depends does not name $needed"
done
# Every library the programs load comes from a package the Depends line names.
for program in duskledger-recorder export-showdown-archive migrate-showdown-v2; do
  if ldd "$root/usr/lib/duskledger-recorder/bin/$program" | grep -q 'not found'; then
    fail "$program: a library is not found"
  fi
done
apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt-simulate.log" 2>&1 ||
  fail "apt cannot satisfy the dependencies: $(tail -5 "$work/apt-simulate.log")"

echo "== the installed programs find the files that travel with them"
mkdir -p "$work/elsewhere"
version_output="$(cd "$work/elsewhere" && "$root/usr/bin/duskledger-recorder" --worker version)" ||
  fail "--worker version failed"
recorder_version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["recorderVersion"])' \
  resources/recorder-version.json)"
echo "$version_output" | python3 -c '
import json, sys
value = json.load(sys.stdin)
assert value["recorderVersion"] == sys.argv[1], value
assert value["supportedSteamBuilds"], value
print("version:", value["recorderVersion"], value["releaseChannel"], value["supportedSteamBuilds"])
' "$recorder_version" || fail "--worker version printed: $version_output"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "version wrote into its working folder"
"$root/usr/bin/export-showdown-archive" --help >/dev/null 2>&1 || fail "export-showdown-archive --help"
"$root/usr/bin/migrate-showdown-v2" --help >/dev/null 2>&1 || fail "migrate-showdown-v2 --help"
# The same program started by its real path (the menu starts it through PATH).
(cd / && "$root/usr/lib/duskledger-recorder/bin/duskledger-recorder" --worker version >/dev/null) ||
  fail "the program started by its real path"

echo "== the menu entry"
entry="$root/usr/share/applications/duskledger-recorder.desktop"
desktop-file-validate "$entry" >"$work/validate.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/validate.log")"
[ ! -s "$work/validate.log" ] || {
  echo "desktop-file-validate says:"
  cat "$work/validate.log"
}
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not an installed program"
icon="$(sed -n 's/^Icon=//p' "$entry")"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon is not installed"

echo "== removing the package"
dpkg --root="$root" --force-depends --force-not-root -r duskledger-recorder >"$work/dpkg-remove.log" 2>&1 ||
  fail "dpkg -r: $(cat "$work/dpkg-remove.log")"
left="$(find "$root/usr" ! -type d 2>/dev/null || true)"
[ -z "$left" ] || fail "left after removal: $left"

echo "== the Linux package test took $((SECONDS - started)) s: $failures failed"
[ "$failures" -eq 0 ]
