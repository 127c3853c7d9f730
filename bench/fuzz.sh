#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a given time from its seed
# corpus and prints, per target, the executions, the coverage reached and the
# crashes found. Exits 1 when any target crashed; a crashing input is kept in
# the work folder and its path printed.
#
#   bench/fuzz.sh [seconds per target=60] [target ...]
#
# FUZZ_BUILD: the build folder of the fuzz preset (default build/fuzz; built
#             here when missing). FUZZ_JOBS: targets run at once (default 1).
# FUZZ_WORK:  where the grown corpora and crash files go (default a new
#             temporary folder, kept for inspection).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD:-build/fuzz}"
jobs="${FUZZ_JOBS:-1}"
work="${FUZZ_WORK:-$(mktemp -d -t dl-fuzz-XXXXXX)}"
mkdir -p "$work"

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/corpus)
fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake --preset fuzz -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
fi
if ! cmake --build "$build" --target "${targets[@]}" -j "${FUZZ_BUILD_JOBS:-2}" >"$work/build.txt" 2>&1; then
  tail -30 "$work/build.txt"
  exit 2
fi


run_one() {
  local target="$1" out="$work/$1"
  mkdir -p "$out/corpus" "$out/crashes"
  # The grown corpus comes first (new inputs are written there); the seeds stay untouched.
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/crashes/" -print_final_stats=1 \
    "$out/corpus" "fuzz/corpus/$target" >"$out/log.txt" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-26s %12s %8s %8s %8s\n' target executions cov ft crashes
for target in "${targets[@]}"; do
  log="$work/$target/log.txt"
  executions="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -1)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  crashes="$(find "$work/$target/crashes" -type f | wc -l)"
  printf '%-26s %12s %8s %8s %8s\n' "$target" "${executions:-0}" "${cov:-?}" "${ft:-?}" "$crashes"
  if (( crashes > 0 )); then
    failed=1
    find "$work/$target/crashes" -type f -printf '  crash: %p\n'
    grep -m1 -E 'ERROR: |runtime error:|deadly signal' "$log" | sed 's/^/  /' || true
  fi
done
echo "work folder: $work"
exit "$failed"
