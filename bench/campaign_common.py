"""What the kill and fault campaigns share: a recorder rig in a folder of its
own (a stand-in game installation, a player, a watch worker and its replay
workers) and the loss checks run on its data folder when the rig has settled.

Loss checks (`Rig.check`):
  - the journal passes SQLite's integrity check;
  - every evidence file reads whole and agrees with the journal: each replay
    job's pre-battle evidence has the job's Showdown, day and input digest,
    each latest-player evidence its own player digest, each evidence folder a
    Showdown;
  - every played day of every Showdown has its battle summary;
  - every ended Showdown is "complete", with a complete capture account.
"""

import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import threading
import time
from pathlib import Path


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def digest(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


class Losses:
    """Losses by kind, each with its details."""

    def __init__(self):
        self.by_kind = {}

    def lose(self, kind, detail):
        self.by_kind.setdefault(kind, []).append(detail)

    def total(self):
        return sum(len(details) for details in self.by_kind.values())

    def merge(self, other):
        for kind, details in other.by_kind.items():
            self.by_kind.setdefault(kind, []).extend(details)

    def report(self, prefix="", limit=10):
        for kind, details in sorted(self.by_kind.items()):
            for detail in details[:limit]:
                print("%sloss (%s): %s" % (prefix, kind, detail))

    def counts(self):
        return ", ".join("%s %d" % (kind, len(details))
                         for kind, details in sorted(self.by_kind.items()))


class Rig:
    """A recorder with its own folders: the game's userdata, the data folder,
    a stand-in game installation and the replay runner's folders."""

    def __init__(self, bin_dir, work, rng, data=None, runner_seconds=1.0, env=None):
        self.bin = Path(bin_dir).resolve()
        self.work = Path(work)
        self.rng = rng
        self.userdata = self.work / "userdata"
        self.data = Path(data) if data else self.work / "data"
        self.game = self.work / "game"
        self.isolated = self.work / "isolated"
        self.native = self.work / "native"
        for folder in (self.userdata, self.data, self.game, self.isolated, self.native):
            folder.mkdir(parents=True, exist_ok=True)
        (self.game / "quorvel_showdown.exe").write_text("Quorvel Showdown stand-in executable\n")
        (self.game / "quorvel_showdown.pck").write_text("Quorvel Showdown stand-in pack\n")
        # Each replay run takes this long, so that replay workers are there to be killed.
        self.env = dict(os.environ, DL_STAND_IN_RUNNER_SLEEP_SECONDS=str(runner_seconds))
        self.env.update(env or {})
        self.watch = None
        self.watch_starts = 0
        self.player = None
        self.played = []  # days of each Showdown played, in order
        self.saves = 0

    @property
    def database(self):
        return self.data / "recorder.sqlite3"

    # --- processes -------------------------------------------------------------

    def recorder_command(self, *arguments):
        return [str(self.bin / "duskledger-recorder"), "--worker", *arguments]

    def start_watch(self, wrapper=(), env=None):
        """Starts the watch worker, its output appended to watch.log in the
        work folder; `wrapper` goes before the command, `env` over the rig's."""
        log = open(self.work / "watch.log", "ab")
        self.watch_starts += 1
        self.watch = subprocess.Popen(
            [*wrapper, *self.recorder_command(
                "watch", "--userdata-dir", str(self.userdata), "--data-dir", str(self.data),
                "--game-dir", str(self.game), "--isolated-game-dir", str(self.isolated),
                "--native-lib-dir", str(self.native), "--interval", "0.05")],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True,
            env=dict(self.env, **(env or {})))
        log.close()

    def wait_watching(self, limit=30):
        """Waits until the watch worker last started has printed its watching
        line (its start is behind it); fails if it ends first."""
        deadline = time.monotonic() + limit
        log = self.work / "watch.log"
        while time.monotonic() < deadline:
            lines = log.read_bytes().count(b'"status":"watching"') if log.exists() else 0
            if lines >= self.watch_starts:
                return
            if self.watch.poll() is not None:
                raise SystemExit("the watch worker ended at its start; see %s" % log)
            time.sleep(0.05)
        raise SystemExit("the watch worker did not start within %d s" % limit)

    def kill_watch(self):
        """SIGKILLs the watch worker; true when it was running."""
        if self.watch and self.watch.poll() is None:
            self.watch.kill()
            self.watch.wait()
            return True
        return False

    def stop_watch(self):
        if self.watch is None or self.watch.poll() is not None:
            return
        self.watch.send_signal(signal.SIGINT)
        try:
            self.watch.wait(10)
        except subprocess.TimeoutExpired:
            self.watch.kill()
            self.watch.wait()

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

    def start_showdown(self, step, days=None, wrapper=(), env=None):
        """The player plays one Showdown to its end, a save every `step`
        seconds; `self.saves` counts the saves it has written so far."""
        days = days or self.rng.randint(2, 4)
        outcome = self.rng.choice(["win", "loss"])
        self.played.append(days)
        self.saves = 0
        self.player = subprocess.Popen(
            [*wrapper, str(self.bin / "game_sim"), "play", "--userdata-dir", str(self.userdata),
             "--days", str(days), "--seed", str(self.rng.randrange(1, 2**31)),
             "--step-seconds", str(step), "--outcome", outcome, "--end-run"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=dict(os.environ, **(env or {})))
        threading.Thread(target=self._count_saves, args=(self.player,), daemon=True).start()

    def _count_saves(self, player):
        # The player reports every save on a line of its own once it is written.
        for line in player.stdout:
            if b'"step"' in line and player is self.player:
                self.saves += 1

    def player_done(self):
        """True once the player has finished its Showdown; fails if it failed."""
        if self.player is None or self.player.poll() is None:
            return self.player is None
        if self.player.returncode != 0:
            raise SystemExit("game_sim failed with status %d" % self.player.returncode)
        return True

    # --- settling ------------------------------------------------------------------

    def settle(self, limit=120, settled=None, wrapper=(), env=None):
        """One last watch worker, unkilled, until everything is settled (by
        `settled`, else by `self.settled`) or `limit` seconds have passed.
        Returns whether it settled."""
        settled = settled or self.settled
        if self.watch is None or self.watch.poll() is not None:
            self.start_watch(wrapper, env)
        deadline = time.monotonic() + limit
        done = False
        while time.monotonic() < deadline:
            if settled():
                done = True
                break
            time.sleep(0.5)
        self.stop_watch()
        while self.replay_workers() and time.monotonic() < deadline + 30:
            time.sleep(0.2)
        return done

    def query(self, sql, parameters=()):
        """Rows of a read on a connection of its own; nothing when the journal
        cannot be read right now."""
        try:
            db = sqlite3.connect(str(self.database), timeout=5)
            try:
                return db.execute(sql, parameters).fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return None

    def settled(self):
        rows = self.query(
            "SELECT (SELECT COUNT(*) FROM replay_jobs WHERE status <> 'complete'), "
            "(SELECT COUNT(*) FROM showdowns WHERE status <> 'complete'), "
            "(SELECT COUNT(*) FROM showdowns)")
        if not rows:
            return False
        open_jobs, open_showdowns, showdowns = rows[0]
        return open_jobs == 0 and open_showdowns == 0 and showdowns >= len(self.played)

    # --- the checks --------------------------------------------------------------

    def check(self, losses=None):
        losses = losses or Losses()
        lose = losses.lose
        db = sqlite3.connect(str(self.database), timeout=10)
        try:
            integrity = db.execute("PRAGMA integrity_check").fetchall()
            if integrity != [("ok",)]:
                lose("integrity", integrity)
            showdowns = db.execute(
                "SELECT id, archive_showdown_id, status FROM showdowns ORDER BY id").fetchall()
            self._check_evidence(db, {archive_id for _, archive_id, _ in showdowns}, lose)
            self._check_showdowns(db, showdowns, lose)
        finally:
            db.close()
        return losses

    def _check_evidence(self, db, known, lose):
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

    def _check_showdowns(self, db, showdowns, lose):
        """Every played day has its battle summary; every ended Showdown is complete."""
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

    def cleanup(self):
        for process in (self.player, self.watch):
            if process and process.poll() is None:
                process.kill()
                process.wait()
        for pid in self.replay_workers():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
