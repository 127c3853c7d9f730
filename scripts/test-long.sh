#!/usr/bin/env bash
# The tests too long or too load-sensitive for every run of scripts/test.sh:
# a Showdown played while the watch worker queues 2,000 Showdowns for the
# first time, on a quiet disk and on a disk another program keeps busy. Run it
# on a machine that is otherwise idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
DL_LONG_TESTS=1 ctest --preset default -R LongHistoryTest --output-on-failure
# At least 500 power cuts while Showdowns are recorded (about 26 minutes).
bench/power_cut_campaign.sh 500
