#!/usr/bin/env bash
# The strict gate on the production code, run by scripts/test.sh in CI:
#   1. the include check (every include points down the module stack),
#   2. the formatter check (the tree is formatted as .clang-format says),
#   3. clang-tidy with .clang-tidy's checks, as errors.
# The strict compiler warnings (-Werror) are part of the build itself (DL_STRICT).
# Usage: scripts/check_code.sh [build folder with compile_commands.json]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

scripts/ensure_packages.sh clang-format clang-tidy python3 findutils

# The project's sources, found in the tree itself (a source archive has no git
# history to ask); build folders and the fuzzers' corpora are not sources.
list_sources() {
  find . \( -path ./build -o -path './build-*' -o -path ./.git -o -path '*/corpus' \) -prune -o \
    -type f \( "$@" \) -print | sed 's#^\./##' | LC_ALL=C sort
}
# A gate that found nothing to check has not checked anything: it fails.
require_files() {
  if [ "$2" -eq 0 ]; then
    echo "$1: no files found to check (run from the project's source tree)"
    exit 1
  fi
}

status=0
echo "== include check"
python3 scripts/check_includes.py || status=1

echo "== thread-local storage"
# With the Windows tool chain's runtime, a thread that ends while an object
# with a destructor lives in its thread-local storage can crash in that
# destructor (seen as the outbox thread's crash under Wine): such state is
# passed along or kept per object instead.
mapfile -t tls < <(list_sources -name '*.cpp' -o -name '*.h' | xargs grep -ln '\bthread_local\b' || true)
if [ "${#tls[@]}" -gt 0 ]; then
  printf '%s\n' "${tls[@]}"
  echo "thread-local storage: the files above use thread_local; keep the state elsewhere"
  status=1
else
  echo "thread-local storage: none"
fi

echo "== formatter check"
mapfile -t sources < <(list_sources -name '*.cpp' -o -name '*.h')
require_files "formatter check" "${#sources[@]}"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "formatter check: run clang-format -i on the files above"
  status=1
else
  echo "formatter check: ${#sources[@]} files formatted"
fi

echo "== clang-tidy"
production='^(failure|platform|common|journal|http|archive|capture|replay|update_check|recorder|migration|private_sync|export_showdown_archive|migrate_showdown_v2|desktop_app)/'
mapfile -t tidy_sources < <(list_sources -name '*.cpp' | grep -E "$production" | grep -v '/windows/' || true)
require_files "clang-tidy" "${#tidy_sources[@]}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy: $build/compile_commands.json is missing (configure the build first)"
  exit 1
fi
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${tidy_sources[@]/#/$PWD/}" > "$build/clang-tidy.log" 2>&1; then
  grep -E 'warning:|error:' "$build/clang-tidy.log" | sort -u | head -n 100
  echo "clang-tidy: findings above (whole log in $build/clang-tidy.log)"
  status=1
else
  echo "clang-tidy: ${#tidy_sources[@]} files clean"
fi
exit "$status"
