#!/usr/bin/env python3
"""Kill campaign: plays Showdowns with the stand-in game while it SIGKILLs the
watch worker and its replay workers at random moments, then checks what is left.

    bench/kill_campaign.py [--minutes 10] [--bin build/default/bin] [--seed N]
                           [--step-seconds 0.5] [--runner-seconds 1.0] [--keep]

The player (tools/game_sim) plays one Showdown after another, each to its end,
a save every --step-seconds. Meanwhile, every 0.5 to 3 seconds, either the
watch worker is killed and started again after a short outage (shorter than
one save step, so that no save the recorder needs is lost to the outage
itself), or a running replay worker is killed. When the time is up the player
finishes its Showdown, the killing stops, one last watch worker runs until
every replay job and every Showdown is settled (or a time limit passes), and
the data directory goes through the loss checks of bench/campaign_common.py
(`Rig.check`), shared with the fault campaign.

The last line is the summary: trials (Showdowns played), days, kills, losses.
Exit status 0 when there were no losses, 1 otherwise.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

from campaign_common import Rig


class Campaign:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.seconds = args.minutes * 60
        self.step = args.step_seconds
        self.work = tempfile.mkdtemp(prefix="duskledger-kill-campaign-")
        self.rig = Rig(args.bin, self.work, self.rng, runner_seconds=args.runner_seconds)
        self.watch_kills = 0
        self.replay_kills = 0
        self.keep = args.keep

    @property
    def played(self):
        return self.rig.played

    def kill_a_replay_worker(self):
        workers = self.rig.replay_workers()
        if not workers:
            return False
        try:
            os.kill(self.rng.choice(workers), signal.SIGKILL)
        except ProcessLookupError:
            return False
        self.replay_kills += 1
        return True

    def run(self):
        rig = self.rig
        started = time.monotonic()
        rig.start_watch()
        rig.start_showdown(self.step)
        next_kill = time.monotonic() + self.rng.uniform(0.5, 3.0)
        while True:
            now = time.monotonic()
            if rig.player_done():
                if now - started >= self.seconds:
                    break
                rig.start_showdown(self.step)
            if now >= next_kill:
                if self.rng.random() < 0.5 and self.kill_a_replay_worker():
                    pass
                else:
                    if rig.kill_watch():
                        self.watch_kills += 1
                    # An outage shorter than one save step.
                    time.sleep(self.rng.uniform(0.0, min(0.3, self.step * 0.6)))
                    rig.start_watch()
                next_kill = time.monotonic() + self.rng.uniform(0.5, 3.0)
            time.sleep(0.02)
        rig.settle()

    def cleanup(self):
        self.rig.cleanup()
        if not self.keep:
            subprocess.run(["rm", "-rf", str(self.work)], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--bin", default="build/default/bin")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--step-seconds", type=float, default=0.5)
    parser.add_argument("--runner-seconds", type=float, default=1.0)
    parser.add_argument("--keep", action="store_true", help="keep the work folder for a look")
    args = parser.parse_args()

    campaign = Campaign(args)
    began = time.monotonic()
    try:
        campaign.run()
        losses = campaign.rig.check()
    finally:
        campaign.cleanup()
    losses.report()
    total = losses.total()
    print("kill campaign: %.1f min, seed %d, trials %d (Showdowns), days %d, kills %d "
          "(watch %d, replay %d), losses %d%s" % (
              (time.monotonic() - began) / 60, args.seed, len(campaign.played),
              sum(campaign.played), campaign.watch_kills + campaign.replay_kills,
              campaign.watch_kills, campaign.replay_kills, total,
              "" if not total else " (" + losses.counts() + ")"))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
