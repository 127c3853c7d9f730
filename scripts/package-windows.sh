#!/usr/bin/env bash
# Builds the Windows installer, DuskLedgerRecorder-<version>-setup.exe, with
# NSIS (installer/duskledger-recorder.nsi): a per-user installation into
# %LOCALAPPDATA%\Programs\DuskLedger Recorder that needs no administrator.
# bin\ of the installation holds the three programs, recorder-version.json,
# update-manifest.json and every DLL they need (with the Qt cache of
# scripts/build-qt-windows.sh: Qt and its platform and style plugins, and the
# program opens the window; without it, the command-line programs only).
# The programs, the uninstaller and the installer are signed with Authenticode
# (osslsigncode). Prints the installer's `installer` object of the release
# manifest last, and writes it beside the installer as
# <installer>.json.
#
# Usage: scripts/package-windows.sh [--unsigned] [build-folder]
#   build-folder: the Windows cross build (default build/windows, as
#   scripts/test-windows.sh leaves it; configured and built here if missing).
# Settings (environment; the certificate and key never live in the repository):
#   DL_SIGN_CERT          the code-signing certificate (PEM or DER; PEM may hold
#                         the chain), with DL_SIGN_KEY, its private key, or
#   DL_SIGN_PKCS12        certificate and key in one PKCS#12 file (.pfx)
#   DL_SIGN_PASSWORD      the password of the key or PKCS#12 file, if any
#   DL_SIGN_TIMESTAMP_URL an RFC 3161 time-stamping service (optional)
#   DL_SIGN_PUBLISHER     the publisher name; default: the certificate's
#                         common name (what Windows shows as the publisher)
#   DL_INSTALLER_URL      the https address the installer is published at;
#                         default: beside the release manifest of
#                         recorder-version.json, <version>/<installer name>
# --unsigned builds an installer without signatures (for trying it out; its
# `installer` object is not printed, since a release needs a signature).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
signed=1
if [ "${1:-}" = "--unsigned" ]; then
  signed=0
  shift
fi
build="$(realpath -m "${1:-build/windows}")"

scripts/ensure_packages.sh --no-install-recommends nsis osslsigncode binutils-mingw-w64-x86-64 openssl \
  python3 >&2

if [ ! -f "$build/build.ninja" ]; then
  scripts/windows-sources.sh "$build/debian-sources" >&2
  cmake --preset windows -DDL_QT_WINDOWS="$(scripts/build-qt-windows.sh --path || true)" >&2
fi
cmake --build "$build" --target duskledger-recorder export-showdown-archive migrate-showdown-v2 >&2
qt_prefix="$(sed -n 's/^DL_QT_WINDOWS:PATH=//p' "$build/CMakeCache.txt")"

version="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["recorderVersion"])' \
  resources/recorder-version.json)"
manifest_url="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["updateManifestUrl"])' \
  resources/recorder-version.json)"
name="DuskLedgerRecorder-$version-setup.exe"
out="$build/installer"
stage="$out/stage"
rm -rf "$out"
mkdir -p "$stage/bin"
private="$(mktemp -d -t dl-sign-XXXXXX)"
trap 'rm -rf "$private"' EXIT

echo "== staging the programs" >&2
for program in duskledger-recorder export-showdown-archive migrate-showdown-v2; do
  cp "$build/bin/$program.exe" "$stage/bin/"
done
cp resources/recorder-version.json resources/update-manifest.json "$stage/bin/"
cp resources/windows/duskledger-recorder.ico "$stage/installer.ico"
if [ -n "$qt_prefix" ]; then
  echo "   with the window: Qt from $qt_prefix" >&2
  cp "$qt_prefix"/bin/Qt6Core.dll "$qt_prefix"/bin/Qt6Gui.dll "$qt_prefix"/bin/Qt6Widgets.dll "$stage/bin/"
  mkdir -p "$stage/bin/platforms" "$stage/bin/styles"
  cp "$qt_prefix/plugins/platforms/qwindows.dll" "$stage/bin/platforms/"
  if [ -f "$qt_prefix/plugins/styles/qwindowsvistastyle.dll" ]; then
    cp "$qt_prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/bin/styles/"
  fi
else
  echo "   without the window: no Qt for Windows in this build (scripts/build-qt-windows.sh)" >&2
fi
x86_64-w64-mingw32-strip "$stage"/bin/*.exe

# Every DLL a staged program or library imports is staged too, or is a
# library of Windows itself: none comes from the tool chain or Qt's folder
# without being shipped.
echo "== checking the DLLs the programs need" >&2
python3 - "$stage/bin" "$qt_prefix" <<'EOF'
import pathlib, subprocess, sys
stage = pathlib.Path(sys.argv[1])
outside = {}
for folder in ["/usr/x86_64-w64-mingw32/lib", "/usr/lib/gcc/x86_64-w64-mingw32/12-posix",
               "/usr/lib/gcc/x86_64-w64-mingw32/12-win32"] + ([sys.argv[2] + "/bin"] if sys.argv[2] else []):
    for dll in pathlib.Path(folder).glob("*.dll"):
        outside[dll.name.lower()] = dll
staged = {p.name.lower() for p in stage.rglob("*.dll")}
missing = []
for binary in sorted(list(stage.rglob("*.exe")) + list(stage.rglob("*.dll"))):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(binary)], capture_output=True,
                          text=True, check=True).stdout
    for line in dump.splitlines():
        if "DLL Name:" in line:
            dll = line.split("DLL Name:")[1].strip().lower()
            if dll in outside and dll not in staged:
                missing.append(f"{binary.relative_to(stage)} needs {dll}")
if missing:
    sys.exit("package-windows: DLLs needed but not staged:\n  " + "\n  ".join(missing))
EOF

publisher="${DL_SIGN_PUBLISHER:-}"
sign_command=()
if [ "$signed" = 1 ]; then
  if [ -n "${DL_SIGN_PKCS12:-}" ]; then
    sign_command=(-pkcs12 "$DL_SIGN_PKCS12")
    certificate_text() {
      openssl pkcs12 -in "$DL_SIGN_PKCS12" -nokeys -clcerts -passin env:DL_SIGN_PASSWORD 2>/dev/null
    }
  elif [ -n "${DL_SIGN_CERT:-}" ] && [ -n "${DL_SIGN_KEY:-}" ]; then
    sign_command=(-certs "$DL_SIGN_CERT" -key "$DL_SIGN_KEY")
    certificate_text() {
      openssl x509 -in "$DL_SIGN_CERT" 2>/dev/null || openssl x509 -inform DER -in "$DL_SIGN_CERT"
    }
  else
    echo "package-windows: no signing certificate: set DL_SIGN_CERT and DL_SIGN_KEY, or DL_SIGN_PKCS12" \
      "(or pass --unsigned to try an unsigned installer)" >&2
    exit 1
  fi
  if [ -n "${DL_SIGN_PASSWORD:-}" ]; then
    # From a private file, not the command line (which other users can read).
    (umask 077 && printf '%s' "$DL_SIGN_PASSWORD" >"$private/password")
    sign_command+=(-readpass "$private/password")
  fi
  if [ -n "${DL_SIGN_TIMESTAMP_URL:-}" ]; then
    sign_command+=(-ts "$DL_SIGN_TIMESTAMP_URL")
  fi
  if [ -z "$publisher" ]; then
    publisher="$(certificate_text | openssl x509 -noout -subject -nameopt multiline |
      sed -n 's/^ *commonName *= *//p' | head -1)"
  fi
  [ -n "$publisher" ] || {
    echo "package-windows: the certificate names no common name; set DL_SIGN_PUBLISHER" >&2
    exit 1
  }
  # One signing command for every file; makensis runs it on the uninstaller.
  {
    echo '#!/bin/bash'
    echo 'set -e'
    printf 'osslsigncode sign'
    printf ' %q' "${sign_command[@]}" -h sha256 -n "DuskLedger Recorder" -i "https://duskledger.example/recorder"
    printf ' -in "$1" -out "$1.signed" >/dev/null\n'
    echo 'mv "$1.signed" "$1"'
  } >"$private/sign.sh"
  chmod 700 "$private/sign.sh"
  echo "== signing the programs as \"$publisher\"" >&2
  for binary in "$stage"/bin/*.exe "$stage"/bin/*.dll "$stage"/bin/*/*.dll; do
    [ -f "$binary" ] || continue
    "$private/sign.sh" "$binary"
  done
fi
publisher="${publisher:-DuskLedger}"

echo "== building $name with NSIS" >&2
nsis_defines=(-DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out/$name" -DPUBLISHER="$publisher")
if [ "$signed" = 1 ]; then
  nsis_defines+=(-DSIGN="$private/sign.sh")
fi
makensis -V2 -INPUTCHARSET UTF8 "${nsis_defines[@]}" installer/duskledger-recorder.nsi >"$out/makensis.log" 2>&1 || {
  cat "$out/makensis.log" >&2
  exit 1
}
if [ "$signed" = 0 ]; then
  echo "package-windows: built $out/$name, NOT signed" >&2
  realpath "$out/$name"
  exit 0
fi
"$private/sign.sh" "$out/$name"

url="${DL_INSTALLER_URL:-${manifest_url%/*}/$version/$name}"
sha256="$(sha256sum "$out/$name" | cut -d' ' -f1)"
python3 - "$url" "$sha256" "$publisher" >"$out/$name.json" <<'EOF'
import json, sys
print(json.dumps({"url": sys.argv[1], "sha256": sys.argv[2], "signatureType": "authenticode",
                  "publisher": sys.argv[3]}, indent=2, ensure_ascii=False))
EOF
echo "== $out/$name: $(du -h "$out/$name" | cut -f1), signed by \"$publisher\"" >&2
echo "The release manifest's installer object (also in $out/$name.json):" >&2
cat "$out/$name.json"
