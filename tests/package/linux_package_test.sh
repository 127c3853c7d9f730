#!/usr/bin/env bash
# The Debian package, as a player's system sees it: built by
# scripts/package-linux.sh, installed with dpkg into a clean root of its own
# (dpkg --root: an empty dpkg database, nothing of the machine's), then
#  - lintian, Debian's package checker, reports no error and no warning,
#  - its file list is exactly the expected one, with the copyright file, the
#    changelog (its newest entry the package's version) and a manual page for
#    each program that names every option the program's --help prints,
#  - the Depends line names the libraries the programs link, and apt can
#    satisfy them on this Debian release,
#  - the installed programs run through their /usr/bin links and find the
#    files that travel with them (`--worker version` prints the version of
#    the packaged recorder-version.json), from any working folder, and
#    `duskledger-recorder --help` and `--version` answer without a display,
#  - desktop-file-validate passes on the menu entry, whose icon is installed,
#  - removing the package leaves nothing of it behind.
# The last line says whether the test passed; when it did not, it names the
# failed checks, or the step that stopped the test and its exit status.
# Usage: tests/package/linux_package_test.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
build="${1:-build/default}"
work=""
step="installing the test's tools"
failures=0
failed=()
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
  failed+=("${1//$'\n'/ }") # one line each: the last line of the run lists them
}
finish() {
  local status=$?
  [ -z "$work" ] || rm -rf "$work"
  local took=$((SECONDS - started))
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then
    echo "== the Linux package test passed in $took s"
  elif [ "$failures" -gt 0 ]; then
    local joined
    joined="$(printf '%s; ' "${failed[@]}")"
    echo "== the Linux package test FAILED after $took s: $failures failed: ${joined%; }"
  else
    echo "== the Linux package test FAILED after $took s: $step stopped with exit status $status"
  fi
}
trap finish EXIT

scripts/ensure_packages.sh --no-install-recommends desktop-file-utils dpkg-dev lintian file man-db python3
step="building the package (scripts/package-linux.sh $build)"
deb="$(scripts/package-linux.sh "$build" | tail -1)"
[ -f "$deb" ] || {
  echo "scripts/package-linux.sh printed no package: $deb"
  exit 1
}
work="$(mktemp -d -t dl-deb-test-XXXXXX)"
root="$work/root"

step="lintian"
echo "== lintian"
# Errors and warnings fail the test; lintian's informational notes are shown
# beside them for whoever reads the log.
if ! lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  fail "lintian: $(grep -c '^[EW]: ' "$work/lintian.log" || true) errors and warnings"
fi
cat "$work/lintian.log"

step="installing the package"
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

step="checking the file list"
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
/usr/share/doc/duskledger-recorder/changelog.gz
/usr/share/doc/duskledger-recorder/copyright
/usr/share/icons/hicolor/scalable/apps/duskledger-recorder.svg
/usr/share/man/man1/duskledger-recorder.1.gz
/usr/share/man/man1/export-showdown-archive.1.gz
/usr/share/man/man1/migrate-showdown-v2.1.gz"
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

step="checking the documents"
echo "== copyright, changelog and manual pages"
doc="$root/usr/share/doc/duskledger-recorder"
cmp -s resources/linux/copyright "$doc/copyright" || fail "the packaged copyright file is not the repository's"
changelog_version="$(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  fail "the changelog's newest entry is $changelog_version, the package's version $(dpkg-deb -f "$deb" Version)"
for program in duskledger-recorder export-showdown-archive migrate-showdown-v2; do
  page="$root/usr/share/man/man1/$program.1.gz"
  [ -f "$page" ] || continue # the file list names it
  # The page as man shows it, without warnings (lintian reads it the same way).
  if ! MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/$program.man" 2>"$work/$program.man-warnings" ||
    [ -s "$work/$program.man-warnings" ]; then
    fail "man $program: $(cat "$work/$program.man-warnings")"
  fi
  grep -q "^NAME" "$work/$program.man" && grep -q "^SYNOPSIS" "$work/$program.man" ||
    fail "the manual page of $program has no NAME or SYNOPSIS"
  # Every option the program's help names is on its page (checked in the roff
  # text, where man's hyphenation cannot split a name).
  "$root/usr/bin/$program" --help >"$work/$program.help" 2>&1 || fail "$program --help"
  roff="$(zcat "$page" | sed 's/\\-/-/g')"
  for option in $(grep -oE -- '--[a-z][a-z0-9-]*' "$work/$program.help" | sort -u); do
    grep -qF -- "$option" <<<"$roff" || fail "the manual page of $program does not name $option"
  done
done

step="checking the dependencies"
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
recommends="$(dpkg-deb -f "$deb" Recommends)"
echo "Recommends: $recommends"
# OPEN FOLDER and OPEN WEBSITE hand their target to xdg-open.
echo "$recommends" | grep -q '\bxdg-utils\b' || fail "Recommends does not name xdg-utils"
[ "$(dpkg-deb -f "$deb" Section)" = "utils" ] || fail "Section is $(dpkg-deb -f "$deb" Section), not utils"

step="running the installed programs"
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
# Help and version answer on a system without any display (a window would
# end with status 1 there, naming DISPLAY).
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=)
help_output="$("${no_display[@]}" "$root/usr/bin/duskledger-recorder" --help 2>&1)" ||
  fail "duskledger-recorder --help without a display: $help_output"
[[ "$help_output" == "usage: duskledger-recorder "* ]] ||
  fail "duskledger-recorder --help printed: $(head -3 <<<"$help_output")"
version_line="$("${no_display[@]}" "$root/usr/bin/duskledger-recorder" --version 2>&1 | head -1)"
[ "$version_line" = "duskledger-recorder (DuskLedger Recorder) $recorder_version" ] ||
  fail "duskledger-recorder --version printed: $version_line"

step="checking the menu entry"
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

step="removing the package"
echo "== removing the package"
dpkg --root="$root" --force-depends --force-not-root -r duskledger-recorder >"$work/dpkg-remove.log" 2>&1 ||
  fail "dpkg -r: $(cat "$work/dpkg-remove.log")"
left="$(find "$root/usr" ! -type d 2>/dev/null || true)"
[ -z "$left" ] || fail "left after removal: $left"

step="the end of the test"
[ "$failures" -eq 0 ]
