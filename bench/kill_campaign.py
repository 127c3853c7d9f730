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
the data directory is checked:

  - the journal passes SQLite's integrity check;
  - every evidence file reads whole and agrees with the journal: each replay
    job's pre-battle evidence has the job's Showdown, day and input digest,
    each latest-player evidence its own player digest, each evidence folder a
    Showdown;
  - every played day of every Showdown has its battle summary;
  - every ended Showdown is "complete", with a complete capture account.

The last line is the summary: trials (Showdowns played), days, kills, losses.
Exit status 0 when there were no losses, 1 otherwise.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def digest(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


class Campaign:
    def __init__(self, args):
        self.bin = Path(args.bin).resolve()
        self.rng = random.Random(args.seed)
        self.seconds = args.minutes * 60
        self.step = args.step_seconds
        # Each replay run takes this long, so that replay workers are there to be killed.
        self.runner_seconds = args.runner_seconds
        self.work = Path(tempfile.mkdtemp(prefix="duskledger-kill-campaign-"))
        self.userdata = self.work / "userdata"
        self.data = self.work / "data"
        self.game = self.work / "game"
        self.isolated = self.work / "isolated"
        self.native = self.work / "native"
        for folder in (self.userdata, self.data, self.game, self.isolated, self.native):
            folder.mkdir(parents=True)
        (self.game / "quorvel_showdown.exe").write_text("Quorvel Showdown stand-in executable\n")
        (self.game / "quorvel_showdown.pck").write_text("Quorvel Showdown stand-in pack\n")
        self.watch = None
        self.player = None
        self.played = []  # days of each Showdown played, in order
        self.watch_kills = 0
        self.replay_kills = 0
        self.keep = args.keep

    # --- processes -------------------------------------------------------------

    def start_watch(self):
        log = open(self.work / "watch.log", "ab")
        self.watch = subprocess.Popen(
            [str(self.bin / "duskledger-recorder"), "--worker", "watch",
             "--userdata-dir", str(self.userdata), "--data-dir", str(self.data),
             "--game-dir", str(self.game), "--isolated-game-dir", str(self.isolated),
             "--native-lib-dir", str(self.native), "--interval", "0.05"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True,
            env=dict(os.environ, DL_STAND_IN_RUNNER_SLEEP_SECONDS=str(self.runner_seconds)))
        log.close()

    def kill_watch(self):
        if self.watch and self.watch.poll() is None:
            self.watch.kill()
            self.watch.wait()
            self.watch_kills += 1

    def replay_workers(self):
        """Process ids of the replay workers working on this data directory."""
        marker = str(self.data).encode()
        pids = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                argv = (entry / "cmdline").read_bytes().split(b"\0")
                state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state != "Z" and b"--worker" in argv and b"process" in argv and marker in argv:
                pids.append(int(entry.name))
        return pids

    def kill_a_replay_worker(self):
        workers = self.replay_workers()
        if not workers:
            return False
        try:
            os.kill(self.rng.choice(workers), signal.SIGKILL)
        except ProcessLookupError:
            return False
        self.replay_kills += 1
        return True

    def start_showdown(self):
        days = self.rng.randint(2, 4)
        outcome = self.rng.choice(["win", "loss"])
        self.played.append(days)
        self.player = subprocess.Popen(
            [str(self.bin / "game_sim"), "play", "--userdata-dir", str(self.userdata),
             "--days", str(days), "--seed", str(self.rng.randrange(1, 2**31)),
             "--step-seconds", str(self.step), "--outcome", outcome, "--end-run"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- the campaign ------------------------------------------------------------

    def run(self):
        started = time.monotonic()
        self.start_watch()
        self.start_showdown()
        next_kill = time.monotonic() + self.rng.uniform(0.5, 3.0)
        while True:
            now = time.monotonic()
            if self.player.poll() is not None:
                if self.player.returncode != 0:
                    raise SystemExit("game_sim failed with status %d" % self.player.returncode)
                if now - started >= self.seconds:
                    break
                self.start_showdown()
            if now >= next_kill:
                if self.rng.random() < 0.5 and self.kill_a_replay_worker():
                    pass
                else:
                    self.kill_watch()
                    # An outage shorter than one save step.
                    time.sleep(self.rng.uniform(0.0, min(0.3, self.step * 0.6)))
                    self.start_watch()
                next_kill = time.monotonic() + self.rng.uniform(0.5, 3.0)
            time.sleep(0.02)
        self.settle()

    def settle(self, limit=120):
        """One last watch worker, unkilled, until everything is settled."""
        if self.watch is None or self.watch.poll() is not None:
            self.start_watch()
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.settled():
                break
            time.sleep(0.5)
        self.watch.send_signal(signal.SIGINT)
        try:
            self.watch.wait(10)
        except subprocess.TimeoutExpired:
            self.watch.kill()
        while self.replay_workers() and time.monotonic() < deadline + 30:
            time.sleep(0.2)

    def settled(self):
        try:
            db = sqlite3.connect(str(self.data / "recorder.sqlite3"), timeout=5)
            try:
                open_jobs = db.execute(
                    "SELECT COUNT(*) FROM replay_jobs WHERE status <> 'complete'").fetchone()[0]
                open_showdowns = db.execute(
                    "SELECT COUNT(*) FROM showdowns WHERE status <> 'complete'").fetchone()[0]
                showdowns = db.execute("SELECT COUNT(*) FROM showdowns").fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return False
        return open_jobs == 0 and open_showdowns == 0 and showdowns >= len(self.played)

    # --- the checks --------------------------------------------------------------

    def check(self):
        losses = {}

        def lose(kind, detail):
            losses.setdefault(kind, []).append(detail)

        db = sqlite3.connect(str(self.data / "recorder.sqlite3"), timeout=10)
        integrity = db.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            lose("integrity", integrity)

        showdowns = db.execute(
            "SELECT id, archive_showdown_id, status FROM showdowns ORDER BY id").fetchall()
        known = {archive_id for _, archive_id, _ in showdowns}

        # Evidence against the journal.
        evidence_root = self.data / "evidence"
        for folder in sorted(evidence_root.iterdir()) if evidence_root.exists() else []:
            if folder.name not in known:
                lose("evidence", "%s has no Showdown" % folder.name)
        for root in (evidence_root, self.data / "replays"):
            for path in sorted(root.rglob("*.json")) if root.exists() else []:
                try:
                    document = json.loads(path.read_text(encoding="utf-8"))
                except (OSError, ValueError) as error:
                    lose("evidence", "%s is not whole: %s" % (path, error))
                    continue
                if path.name.endswith("-latest-player.json"):
                    if document.get("playerDataSha256") != digest(document.get("playerData")):
                        lose("evidence", "%s disagrees with its player digest" % path)
        jobs = db.execute(
            "SELECT j.day, j.input_sha256, j.evidence_path, s.archive_showdown_id "
            "FROM replay_jobs j JOIN showdowns s ON s.id = j.showdown_id").fetchall()
        for day, input_sha, evidence_path, archive_id in jobs:
            try:
                evidence = json.loads(Path(evidence_path).read_text(encoding="utf-8"))
            except (OSError, ValueError) as error:
                lose("evidence", "job %s day %d: %s" % (archive_id, day, error))
                continue
            inputs = {"playerData": evidence.get("playerData"),
                      "opponentData": evidence.get("opponentData")}
            if (evidence.get("showdownId"), evidence.get("day")) != (archive_id, day) or \
                    digest(inputs) != input_sha:
                lose("evidence", "job %s day %d disagrees with %s" % (archive_id, day, evidence_path))

        # Every played day has its battle summary; every ended Showdown is complete.
        if len(showdowns) != len(self.played):
            lose("showdowns", "%d played, %d in the journal" % (len(self.played), len(showdowns)))
        for (showdown_id, archive_id, status), days in zip(showdowns, self.played):
            summarised = {row[0] for row in db.execute(
                "SELECT day FROM battle_summaries WHERE showdown_id = ?", (showdown_id,))}
            for day in range(1, days + 1):
                if day not in summarised:
                    lose("summaries", "%s day %d" % (archive_id, day))
            ended = db.execute(
                "SELECT payload_json FROM events WHERE showdown_id = ? AND "
                "event_type = 'showdown_ended' ORDER BY id DESC LIMIT 1", (showdown_id,)).fetchone()
            account = json.loads(ended[0]).get("captureCompleteness") if ended else None
            if status != "complete" or account != "complete":
                lose("open", "%s status %s account %s" % (archive_id, status, account))
        db.close()
        return losses

    def cleanup(self):
        for process in (self.player, self.watch):
            if process and process.poll() is None:
                process.kill()
        for pid in self.replay_workers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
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
        losses = campaign.check()
    finally:
        campaign.cleanup()
    for kind, details in sorted(losses.items()):
        for detail in details[:10]:
            print("loss (%s): %s" % (kind, detail))
    total = sum(len(details) for details in losses.values())
    print("kill campaign: %.1f min, seed %d, trials %d (Showdowns), days %d, kills %d "
          "(watch %d, replay %d), losses %d%s" % (
              (time.monotonic() - began) / 60, args.seed, len(campaign.played),
              sum(campaign.played), campaign.watch_kills + campaign.replay_kills,
              campaign.watch_kills, campaign.replay_kills, total,
              "" if not total else " (" + ", ".join(
                  "%s %d" % (kind, len(details)) for kind, details in sorted(losses.items())) + ")"))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
