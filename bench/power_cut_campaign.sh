#!/usr/bin/env bash
# The full power-cut campaign: Showdowns recorded by the watch loop with
# private sync on while the power is cut at random operations, at least 500
# cuts (bench/power_cut_campaign.cpp says what is checked after each). The
# suite runs a short form (ctest: power_cut_campaign_short).
#   bench/power_cut_campaign.sh [cuts] [build-folder] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
cuts="${1:-500}"
build="${2:-build/default}"
seed="${3:-3301}"
cmake --build "$build" --target power_cut_campaign run_battle_recap_replay
start=$(date +%s)
"$build/bin/power_cut_campaign" --cuts "$cuts" --days 3 --seed "$seed"
echo "wall time: $(( $(date +%s) - start )) s"
