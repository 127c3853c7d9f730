#!/usr/bin/env python3
"""Fault campaign: plays Showdowns with the stand-in game, private sync on,
under faults from outside the recorder, and checks after each trial that
nothing was lost.

    bench/fault_campaign.py [--minutes 10] [--bin build/default/bin] [--seed N]
                            [--scenarios disk-full,service-drop,clock-jump,hostile-steam,
                                         shared-links,foreign-data]
                            [--step-seconds 0.5] [--keep]

Scenarios, each in turn given about the same share of the time until it is
up, each trial in a folder of its own with a fresh recorder and web service
stand-in (tools/fake_service):

  disk-full     the data folder lies on a small tmpfs (mounted by the campaign,
                which needs the right to mount; without it the scenario is
                skipped and says so). During each Showdown, between two saves,
                the disk is filled to the last byte; the player saves at most
                once more and then waits, the disk stays full for a few
                seconds, the space is freed, and the player still waits a few
                of the recorder's passes before it goes on: what the game's
                save pair held while there was space is what the recorder
                must have (a game that moves on two saves drops states that
                no recorder could read any more). Nothing may be lost, and no
                temporary file left behind.
  service-drop  the service drops, stalls (beyond the sync time-out), trickles
                (an answer within the size cap, a byte every 2 s: only the 60 s
                deadline ends it) or floods (announces 100 MB) a random share
                of the uploads, before or after storing them. Every revision
                must be stored once, every request counted as an attempt,
                every retry on its schedule (2^min(n, 10) s, neither early nor
                late), every failed attempt ended when its fault says.
  clock-jump    the recorder's processes and the game run under libfaketime
                (installed through scripts/ensure_packages.sh when missing):
                during one Showdown the clock jumps a year forward (or, every
                second trial, back),
                and during the next it returns. While the next Showdown is
                played, `status` must name it as the latest, and afterwards
                every upload must still happen.

  hostile-steam, shared-links, foreign-data: what other programs and users
                can leave where the recorder reads and writes (bench/campaign_hostile.py
                says what each plays and checks); every case must be refused or passed
                over cleanly.

Every trial then checks for loss as the kill campaign does (journal integrity,
evidence agreeing with the journal, every played day with its battle summary,
every ended Showdown complete), and that the plain upload token appears in no
file and no output. The last line is the summary, how many trials of each kind
were survived with nothing lost; exit status 0 only when there were no losses.
"""

import argparse
import errno
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import campaign_hostile
from campaign_common import Losses, Rig
from campaign_sync import (OutboxWatch, Service, check_attempts, check_stored, check_token,
                           sync_settled)

SCENARIOS = ("disk-full", "service-drop", "clock-jump") + tuple(campaign_hostile.RUNNERS)
SMALL_DISK_MB = 24
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
SETTLE_SECONDS = 600


class Skip(Exception):
    """A scenario this machine cannot run; the message says why."""


class Trial:
    """One trial: a work folder, a web service stand-in, a recorder rig."""

    def __init__(self, kind, args, rng):
        self.kind = kind
        self.args = args
        self.rng = rng
        self.work = Path(tempfile.mkdtemp(prefix="duskledger-fault-%s-" % kind))
        self.mount = None
        self.losses = Losses()
        self.outputs = []  # (name, bytes) of outputs the campaign read
        self.service = None
        self.rig = None
        self.rig_env = {}  # over the rig's environment, for the recorder and the game
        self.number = 1  # of its kind

    def start(self, data=None, faults=None, rate=0.0):
        self.service = Service(self.args.bin, self.work, faults, rate, self.rng.randrange(1, 2**31))
        # Quick replays: each day's battle summary arrives within the day, so
        # that every day queues a revision to upload.
        self.rig = Rig(self.args.bin, self.work, self.rng, data=data, runner_seconds=0.2,
                       env=dict(self.service.env(), **self.rig_env))
        self.service.connect(self.rig)
        self.outbox = OutboxWatch(self.rig)
        self.clock_offset = time.time() - time.monotonic()

    def start_watch(self):
        """Starts the watch worker and waits until its start is behind it: a
        start that cannot open the journal ends the worker by design."""
        self.rig.start_watch()
        self.rig.wait_watching()

    def play(self, step, during=None, days=None):
        """One Showdown to its end; `during` is called every 20 ms meanwhile."""
        self.rig.start_showdown(step, days=days, env=self.rig_env)
        while not self.rig.player_done():
            self.outbox.look()
            self.watch_alive()
            if during:
                during()
            time.sleep(0.02)

    def watch_alive(self):
        """A watch worker that ends under a fault stops recording until someone
        starts it again: a loss. It is started again to see what it recovers."""
        if self.rig.watch.poll() is None:
            return
        lines = (self.work / "watch.log").read_text(errors="replace").strip().splitlines()
        self.losses.lose("watch-exited", "status %d: %s" % (
            self.rig.watch.returncode, " | ".join(lines[-2:])[:300]))
        self.start_watch()

    def settle(self):
        steady = {"since": None}

        def settled():
            self.outbox.look()
            self.watch_alive()
            if not (self.rig.settled() and sync_settled(self.rig)):
                steady["since"] = None
                return False
            # Held across more than one sync scan (every 2 s): nothing new queued.
            steady["since"] = steady["since"] or time.monotonic()
            return time.monotonic() - steady["since"] >= 5
        if not self.rig.settle(SETTLE_SECONDS, settled):
            self.losses.lose("settle", "not settled within %d s" % SETTLE_SECONDS)

    def check(self):
        self.rig.check(self.losses)
        check_stored(self.rig, self.service, self.losses.lose)
        folders = [self.work] + ([self.rig.data] if self.mount else [])
        check_token(self.service, folders, self.outputs, self.losses.lose)

    def cleanup(self):
        if self.rig:
            self.rig.cleanup()
        if self.service:
            self.service.stop()
        if self.mount:
            subprocess.run(["umount", str(self.mount)], check=False)
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)


# --- disk full ------------------------------------------------------------------

def mount_small_disk(trial):
    mount = trial.work / "small-disk"
    mount.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % SMALL_DISK_MB,
                             "tmpfs", str(mount)], capture_output=True, text=True)
    if result.returncode != 0:
        raise Skip("mounting a tmpfs is not permitted here (%s)" % (
            result.stderr.strip() or "mount exit status %d" % result.returncode))
    trial.mount = mount
    return mount


def fill(folder):
    """Writes a ballast file until the file system refuses another byte."""
    ballast = folder / "ballast"
    with open(ballast, "wb", buffering=0) as out:
        for size in (1 << 20, 1 << 12, 1):
            chunk = b"\0" * size
            try:
                while True:
                    out.write(chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
    return ballast


def disk_full(trial):
    mount = mount_small_disk(trial)
    trial.start(data=mount / "data")
    rig = trial.rig
    trial.start_watch()
    episodes = 0
    for _ in range(2):
        days = trial.rng.randint(2, 3)
        # A day is about six saves; the disk fills somewhere in the run.
        fill_after = trial.rng.randint(1, days * 6)
        state = {"done": False}

        def during():
            nonlocal episodes
            if state["done"] or rig.saves < fill_after:
                return
            state["done"] = True
            # Within the save step: the recorder has had its passes over the
            # save just written, the next one is not due yet.
            time.sleep(trial.rng.uniform(0.15, 0.3) * trial.args.step_seconds / 0.5)
            ballast = fill(mount)
            free = os.statvfs(mount)
            if free.f_bavail != 0:
                trial.losses.lose("setup", "the small disk is not full: %d blocks" % free.f_bavail)
            # The player saves at most once more, then waits for the space.
            allowed = rig.saves + trial.rng.randint(0, 1)
            waited = time.monotonic() + 5
            while rig.saves < allowed and rig.player.poll() is None and time.monotonic() < waited:
                time.sleep(0.005)
            if rig.player.poll() is None:
                rig.player.send_signal(signal.SIGSTOP)
            time.sleep(trial.rng.uniform(2.0, 6.0))
            ballast.unlink()
            # The game still holds its last two saves while the space is back
            # for a few of the recorder's passes; once it goes on (its pause
            # between saves ran out while it waited, so it saves at once) the
            # older of them is gone.
            time.sleep(trial.rng.uniform(0.3, 0.6))
            if rig.player.poll() is None:
                rig.player.send_signal(signal.SIGCONT)
            episodes += 1
        trial.play(trial.args.step_seconds, during, days)
    trial.settle()
    leftovers = [str(p) for p in rig.data.rglob("*.tmp")]
    for path in leftovers:
        trial.losses.lose("leftovers", "%s left behind" % path)
    trial.check()
    return "%d full-disk episodes" % episodes


# --- service drops, stalls, trickles ---------------------------------------------------

def service_drop(trial):
    # Each kind of fault drawn with its weight: trickles cost a whole deadline each.
    faults = ["drop", "drop", "stall", "stall", "flood", "trickle"]
    trial.start(faults=faults, rate=0.5)
    trial.start_watch()
    for _ in range(3):
        trial.play(trial.args.step_seconds)
    trial.settle()
    trial.check()
    check_attempts(trial.rig, trial.service, trial.outbox, trial.losses.lose, trial.clock_offset)
    requests = trial.service.requests()
    faulted = [r["fault"] for r in requests if r["fault"] != "none"]
    return "%d uploads sent, %d faulted (%s)" % (len(requests), len(faulted), ", ".join(
        "%s %d" % (kind, faulted.count(kind)) for kind in sorted(set(faulted))))


# --- clock jumps ------------------------------------------------------------------------

def clock_jump(trial):
    if not Path(FAKETIME_LIBRARY).exists():
        raise Skip("libfaketime could not be installed (scripts/ensure_packages.sh faketime)")
    offset_file = trial.work / "faketime"
    offset_file.write_text("+0\n")
    # A wall clock that jumps: the monotonic clock and file times stay true.
    trial.rig_env = {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE": str(offset_file),
                     "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                     "NO_FAKE_STAT": "1"}
    trial.start()
    rig = trial.rig
    trial.start_watch()
    # Forward and back by turns, so that any two trials have both.
    jump = "+365d" if trial.number % 2 else "-365d"

    def jump_at(saves, offset):
        state = {"done": False}

        def during():
            if not state["done"] and (rig.saves >= saves):
                offset_file.write_text(offset + "\n")
                state["done"] = True
        return during, state

    # Showdown A: the clock jumps somewhere in its run.
    during, jumped = jump_at(trial.rng.randint(1, 10), jump)
    trial.play(trial.args.step_seconds, during)
    if not jumped["done"]:
        offset_file.write_text(jump + "\n")
    time.sleep(trial.rng.uniform(1.0, 4.0))
    # Showdown B: the clock returns somewhere in its run; `status` must name B.
    during, _ = jump_at(trial.rng.randint(0, 8), "+0")
    checks = {"status": 0, "next": 0.0}

    def during_b():
        during()
        if time.monotonic() >= checks["next"]:
            checks["next"] = time.monotonic() + 1.0
            if check_latest(trial):
                checks["status"] += 1
    trial.play(trial.args.step_seconds, during_b)
    offset_file.write_text("+0\n")
    time.sleep(1.5)
    trial.settle()
    trial.check()
    check_latest(trial)
    if checks["status"] == 0:
        trial.losses.lose("latest", "status was never read while the second Showdown was played")
    return "jump %s, %d status reads while B played, %d retries set under the jump" % (
        jump, checks["status"], trial.outbox.off_clock(86400))


def check_latest(trial):
    """`status`, run on the clock the recorder has now, names the Showdown
    being played (the newest row); true when there was one to name."""
    rows = trial.rig.query("SELECT archive_showdown_id FROM showdowns ORDER BY id")
    if not rows or len(rows) < len(trial.rig.played):
        return False
    newest = rows[-1][0]
    result = subprocess.run(trial.rig.recorder_command("status", "--data-dir", str(trial.rig.data)),
                            env=trial.rig.env, capture_output=True, timeout=60)
    trial.outputs.append(("status", result.stdout + result.stderr))
    try:
        report = json.loads(result.stdout)
    except ValueError:
        trial.losses.lose("latest", "status printed no report: %r" % result.stderr[-300:])
        return False
    if report.get("showdownId") != newest:
        trial.losses.lose("latest", "status names %s while %s is the newest (lastSeenAt %s)" % (
            report.get("showdownId"), newest, report.get("lastSeenAt")))
    return True


RUNNERS = {"disk-full": disk_full, "service-drop": service_drop, "clock-jump": clock_jump,
           **campaign_hostile.RUNNERS}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--bin", default="build/default/bin")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--scenarios", default=",".join(SCENARIOS))
    parser.add_argument("--step-seconds", type=float, default=0.5)
    parser.add_argument("--keep", action="store_true", help="keep the work folders for a look")
    args = parser.parse_args()
    kinds = [kind for kind in args.scenarios.split(",") if kind]
    for kind in kinds:
        if kind not in RUNNERS:
            parser.error("unknown scenario %s (known: %s)" % (kind, ", ".join(SCENARIOS)))

    if "clock-jump" in kinds and not Path(FAKETIME_LIBRARY).exists():
        subprocess.run([str(Path(__file__).resolve().parent.parent / "scripts" /
                            "ensure_packages.sh"), "faketime"], check=False)
    # A campaign ended from outside still ends its processes and unmounts.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("fault campaign: terminated"))
    rng = random.Random(args.seed)
    began = time.monotonic()
    survived = {kind: 0 for kind in kinds}
    trials = {kind: 0 for kind in kinds}
    spent = {kind: 0.0 for kind in kinds}
    skipped = {}
    all_losses = Losses()
    while True:
        runnable = [kind for kind in kinds if kind not in skipped]
        if not runnable or (time.monotonic() - began >= args.minutes * 60 and
                            all(trials[kind] for kind in runnable)):
            break
        # The kind that has had the least time so far: quick trials run more often.
        kind = min(runnable, key=lambda k: (spent[k], kinds.index(k)))
        trial = Trial(kind, args, rng)
        trial.number = trials[kind] + 1
        trial_began = time.monotonic()
        try:
            note = RUNNERS[kind](trial)
        except Skip as reason:
            skipped[kind] = str(reason)
            print("%s: skipped, %s" % (kind, reason), flush=True)
            continue
        finally:
            trial.cleanup()
        trials[kind] += 1
        spent[kind] += time.monotonic() - trial_began
        lost = trial.losses.total()
        survived[kind] += 0 if lost else 1
        trial.losses.report(prefix="  %s #%d " % (kind, trials[kind]))
        all_losses.merge(trial.losses)
        played = "%d Showdowns, " % len(trial.rig.played) if trial.rig else ""
        print("%s #%d: %.0f s, %s%s, losses %d" % (
            kind, trials[kind], time.monotonic() - trial_began, played, note, lost), flush=True)

    total = all_losses.total()
    parts = ["%s %d/%d" % (kind, survived[kind], trials[kind]) for kind in kinds
             if kind not in skipped]
    parts += ["%s skipped" % kind for kind in kinds if kind in skipped]
    print("fault campaign: %.1f min, seed %d" % ((time.monotonic() - began) / 60, args.seed))
    print("summary: %s, losses %d%s" % (", ".join(parts), total,
                                        " (%s)" % all_losses.counts() if total else ""))
    return 1 if total or not any(trials.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
