#!/usr/bin/env bash
# Sets up and builds, then runs the recorder on a scratch data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
bin=build/default/bin
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
echo "== duskledger-recorder --worker version"
"$bin/duskledger-recorder" --worker version
echo "== duskledger-recorder --worker status --data-dir <scratch>"
"$bin/duskledger-recorder" --worker status --data-dir "$data"
