#!/usr/bin/env python3
"""End-to-end tests of the Windows programs, run under Wine beside the Linux build.

Each case runs the Windows .exe files as a player would (exit statuses,
printed JSON, files written) and, where the same command means the same
thing on both systems, runs the Linux programs on the same inputs and
compares: byte for byte where the output has a fixed form, else after
putting placeholders in for what differs by nature (the scratch folder's
path, random Showdown ids, clock readings).

Usage: windows_e2e.py --linux-bin DIR --windows-bin DIR --wine WINE [-k NAME]
The Wine prefix is the caller's WINEPREFIX. Exit status 0 when every case
passed; cases Wine cannot run are listed at the end as skipped, with why.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

ARGS = None
SKIPPED = []

ID_PATTERN = re.compile(r"showdown-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
TIME_PATTERN = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")
STAMP_PATTERN = re.compile(r"showdown-v2-\d{8}T\d{6}Z")


class Skip(Exception):
    pass


def win_path(path):
    """The path as a Windows program names it: Wine's drive Z: is the root."""
    return "Z:" + str(path).replace("/", "\\")


def run(argv, timeout=180, env=None, cwd=None):
    """Runs a program to its end: (exit status, standard output, standard error).
    The streams go to files, not pipes: a helper process Wine starts (conhost,
    services) can inherit a pipe and hold it open long after the program ended."""
    merged = dict(os.environ)
    merged.update(env or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=merged, cwd=cwd)
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def run_windows(program, args, windows_bin=None, **kwargs):
    folder = Path(windows_bin or ARGS.windows_bin)
    return run([ARGS.wine, str(folder / (program + ".exe"))] + args, **kwargs)


def run_linux(program, args, **kwargs):
    return run([str(Path(ARGS.linux_bin) / program)] + args, **kwargs)


def worker(system, root, args, **kwargs):
    """`duskledger-recorder --worker args` on one system, paths given as that system names them."""
    convert = win_path if system == "windows" else str
    args = [convert(a) if isinstance(a, Path) else a for a in args]
    runner = run_windows if system == "windows" else run_linux
    return runner("duskledger-recorder", ["--worker"] + args, **kwargs)


def normal(value, roots):
    """A JSON value with what differs by nature replaced: paths under the
    scratch roots, Showdown ids, clock readings, path separators."""
    if isinstance(value, dict):
        return {k: normal(v, roots) for k, v in value.items()}
    if isinstance(value, list):
        return [normal(v, roots) for v in value]
    if isinstance(value, str):
        text = value
        for root in roots:
            for form in (win_path(root), str(root)):
                if form in text:
                    text = text.replace(form, "<root>").replace("\\", "/")
        text = ID_PATTERN.sub("showdown-<id>", text)
        text = STAMP_PATTERN.sub("showdown-v2-<stamp>", text)
        return TIME_PATTERN.sub("<time>", text)
    return value


def normal_text(text, roots):
    """Printed output with the normal() replacements: a JSON value, or any text."""
    try:
        return json.dumps(normal(json.loads(text), roots), indent=2, ensure_ascii=False)
    except ValueError:
        return normal(text.decode(), roots)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def differences(a, b, path=""):
    """The paths at which two JSON values differ."""
    if isinstance(a, dict) and isinstance(b, dict):
        found = [f"{path}.{k}: only on one side" for k in a.keys() ^ b.keys()]
        for key in a.keys() & b.keys():
            found += differences(a[key], b[key], f"{path}.{key}")
        return found
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        return [d for i, (x, y) in enumerate(zip(a, b)) for d in differences(x, y, f"{path}[{i}]")]
    if isinstance(a, list) and isinstance(b, list):
        only_a = [json.dumps(x)[:200] for x in a if x not in b]
        only_b = [json.dumps(x)[:200] for x in b if x not in a]
        return [f"{path}: {len(a)} != {len(b)} items; only on the left: {only_a}; "
                f"only on the right: {only_b}"]
    return [] if a == b else [f"{path}: {json.dumps(a)[:120]} != {json.dumps(b)[:120]}"]


def expect_equal(windows, linux, what):
    if windows == linux:
        return
    try:
        found = differences(json.loads(windows), json.loads(linux))
        raise AssertionError(f"{what} differ (windows != linux):\n" + "\n".join(found[:60]))
    except (TypeError, ValueError):
        raise AssertionError(f"{what} differ\n--- windows:\n{windows}\n--- linux:\n{linux}")


def write_stand_in_game(folder):
    # The contents whose digests the shipped configuration names as the default build.
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "quorvel_showdown.exe").write_bytes(b"Quorvel Showdown stand-in executable\n")
    (folder / "quorvel_showdown.pck").write_bytes(b"Quorvel Showdown stand-in pack\n")


class Service:
    """The loopback HTTPS web service stand-in (a Linux program; the Windows
    programs reach it over WinHTTP like any server), its throw-away authority
    trusted in the Wine prefix's root store and by the Linux programs."""

    def __init__(self, folder, extra_args=(), trusted=True):
        folder.mkdir(parents=True, exist_ok=True)
        self.ca_file = folder / "service-ca.pem"
        self.out = open(folder / "service.json", "wb")
        self.process = subprocess.Popen(
            [str(Path(ARGS.linux_bin) / "fake_service"), "--ca-file", str(self.ca_file),
             "--store-dir", str(folder / "store"), "--device-api"] + list(extra_args),
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not (folder / "service.json").read_bytes().endswith(b"\n"):
            expect(time.monotonic() < deadline and self.process.poll() is None,
                   "the web service stand-in did not start")
            time.sleep(0.1)
        # By name: Wine's certificate name check knows DNS names only, not the
        # IP address entries of a certificate (Windows itself matches both).
        self.addresses = {k: v.replace("//127.0.0.1:", "//localhost:") if isinstance(v, str) else v
                          for k, v in json.loads((folder / "service.json").read_bytes()).items()}
        self.store = folder / "store"
        if trusted:
            status, out, err = run_windows("trust_test_authority", [win_path(self.ca_file)])
            expect(status == 0, f"the test authority was not trusted: {out!r} {err!r}")

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.out.close()


class Scratch:
    """Two scratch roots with the same layout, one per system."""

    def __init__(self):
        self.base = Path(tempfile.mkdtemp(prefix="dl-windows-e2e-"))
        self.roots = {s: self.base / s for s in ("linux", "windows")}
        for root in self.roots.values():
            root.mkdir()

    def close(self):
        shutil.rmtree(self.base, ignore_errors=True)


# --- Cases ----------------------------------------------------------------------------------


def case_version_prints_the_same_bytes(scratch):
    w = worker("windows", scratch.roots["windows"], ["version"], cwd=scratch.roots["windows"])
    l = worker("linux", scratch.roots["linux"], ["version"], cwd=scratch.roots["linux"])
    expect(w[0] == 0 and l[0] == 0, f"exit {w[0]} / {l[0]}: {w[2]!r}")
    expect_equal(w[1], l[1], "version outputs")
    expect(w[2] == b"", f"stderr: {w[2]!r}")
    expect(not any(scratch.roots["windows"].iterdir()), "version touched its working folder")


def case_plain_start_opens_the_window_or_says_it_is_missing(scratch):
    if not ARGS.window:
        status, out, err = run_windows("duskledger-recorder", [])
        expect(status == 1, f"exit {status}")
        expect(out == b"", f"stdout: {out!r}")
        lines = err.decode().splitlines()
        expect(len(lines) == 1 and "window is not in this Windows build" in lines[0], f"stderr: {err!r}")
        return
    # The window (Qt's offscreen platform: Wine passes WINEQT_* on as QT_*)
    # stays open on the data folder of the prefix's %LOCALAPPDATA% (Wine sets
    # that variable itself), which its start-up makes (it only reads the
    # journal, and makes none).
    status, out, err = run([ARGS.wine, "cmd", "/c", "echo", "%LOCALAPPDATA%"])
    status, out, err = run([ARGS.wine, "winepath", "-u", out.decode().strip()])
    data = Path(out.decode().strip()) / "DuskLedger" / "Recorder"
    shutil.rmtree(data, ignore_errors=True)
    log_path = scratch.base / "window.log"
    with open(log_path, "wb") as log:
        window = subprocess.Popen(
            [ARGS.wine, str(Path(ARGS.windows_bin) / "duskledger-recorder.exe")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=scratch.base,
            env=dict(os.environ, WINEQT_QPA_PLATFORM="offscreen"))
        deadline = time.monotonic() + 60
        while not data.is_dir() and window.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(2)
        still_open = window.poll() is None
        window.kill()
        window.wait()
    output = log_path.read_text(errors="replace")
    folder_made = data.is_dir()
    journal_made = (data / "recorder.sqlite3").exists()
    shutil.rmtree(data, ignore_errors=True)
    expect(still_open, f"the window closed by itself: {output[-600:]}")
    expect(folder_made, f"the window's start-up made no data folder {data}: {output[-600:]}")
    expect(not journal_made, "the window's start-up made a journal by looking at it")


MALFORMED = [[], ["bogus"], ["version", "status"], ["version", "--no-such-option"],
             ["version", "--data-dir"], ["version", "--d=x"], ["version", "--steam-build", "12a"],
             ["version", "--interval=fast"]]


def case_malformed_command_lines_exit_two(scratch):
    for args in MALFORMED:
        w = worker("windows", scratch.roots["windows"], args)
        l = worker("linux", scratch.roots["linux"], args)
        expect(w[0] == 2 and l[0] == 2, f"{args}: exit {w[0]} / {l[0]}")
        expect(w[1] == b"", f"{args}: stdout {w[1]!r}")
        expect(w[2].startswith(b"usage: recorder "), f"{args}: stderr {w[2]!r}")


def validation_cases(root):
    data = root / "data"
    return [
        (["observe", "--data-dir", data], "--userdata-dir is required for observe/watch"),
        (["observe", "--data-dir", data, "--userdata-dir", root / "u"],
         "--game-dir is required for observe/watch"),
        (["finalize", "--data-dir", data], "--userdata-dir is required for finalize"),
        (["process", "--data-dir", data, "--isolated-game-dir", root / "i"],
         "--isolated-game-dir and --native-lib-dir are required for process"),
        (["status"], "--data-dir is required for this command"),
        (["observe", "--data-dir", data, "--userdata-dir", root / "u", "--game-dir", root / "g",
          "--steam-build", "1"], "Steam build 1 is not supported by DuskLedger Recorder"),
    ]


def case_validation_stops_print_the_same_message(scratch):
    for system in ("windows", "linux"):
        for args, message in validation_cases(scratch.roots[system]):
            status, out, err = worker(system, scratch.roots[system], args)
            expect(status == 1, f"{system} {args}: exit {status}")
            expect(out == b"", f"{system} {args}: stdout {out!r}")
            text = err.decode().replace("\r\n", "\n")
            expect(text.startswith(message) and text.count("\n") == 1,
                   f"{system} {args}: stderr {text!r}")


def case_status_of_a_new_data_directory_and_its_journal(scratch):
    outputs = {}
    schemas = {}
    for system in ("windows", "linux"):
        root = scratch.roots[system]
        status, out, err = worker(system, root, ["status", "--data-dir", root / "data"])
        expect(status == 0, f"{system}: exit {status}: {err!r}")
        outputs[system] = normal_text(out, scratch.roots.values())
        with sqlite3.connect(root / "data" / "recorder.sqlite3") as db:
            schemas[system] = db.execute(
                "SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
            schemas[system].append(db.execute("PRAGMA journal_mode").fetchone())
            schemas[system] += db.execute(
                "SELECT key, value FROM recorder_meta ORDER BY key"
            ).fetchall()
    expect(json.loads(outputs["windows"])["status"] == "empty", outputs["windows"])
    expect_equal(outputs["windows"], outputs["linux"], "status outputs")
    expect_equal(normal(json.loads(json.dumps(schemas["windows"])), scratch.roots.values()),
                 normal(json.loads(json.dumps(schemas["linux"])), scratch.roots.values()),
                 "journal schemas and meta values")


def case_terminal_recovery_without_showdowns_fails_the_same(scratch):
    errors = {}
    for system in ("windows", "linux"):
        root = scratch.roots[system]
        (root / "terminal.json").write_text('{"day": 2, "outcome": "won"}')
        status, out, err = worker(system, root, [
            "finalize", "--data-dir", root / "data", "--userdata-dir", root / "u",
            "--terminal-json", root / "terminal.json"])
        expect(status == 1, f"{system}: exit {status}")
        errors[system] = err.decode().replace("\r\n", "\n").rstrip("\n").splitlines()[-1]
        expect((root / "data" / "recorder.sqlite3").exists(), f"{system}: no journal")
    expect_equal(errors["windows"], errors["linux"], "last lines of the diagnostics")
    expect(errors["windows"] == "RuntimeError: No captured Showdown is available for terminal recovery",
           errors["windows"])


# A whole Showdown: the game stand-in plays three days while a watch worker
# records them, starts replay workers (which run the replay runner stand-in)
# and closes the run from the terminal journal; then the archive is exported
# and the data directory migrated by hand. Every program of a system runs:
# the Windows ones under Wine, the Linux ones natively, on the same script.
def service_env(system, root, service):
    env = {"DUSKLEDGER_API_BASE_URL": service.addresses["apiBaseUrl"]}
    if system == "linux":
        # The Linux programs trust the authority through the trust file, and
        # keep their protection key in the scratch folder.
        env.update({"SSL_CERT_FILE": str(service.ca_file), "LOCALAPPDATA": str(root / "appdata")})
    return env


def sync_settled(report):
    """True once the private sync part of a status report shows nothing
    left to upload and at least one upload done."""
    sync = report.get("privateSync") or {}
    return sync.get("enabled") is True and sync.get("pending") == 0 and \
        sync.get("lastUploadedAt") is not None and sync.get("lastError") is None


# Members of an archive that differ between two recordings of the same game
# by nature: an event's id is a digest of its key, which holds the random
# Showdown id; a day's duration comes from the clock; the terminal evidence
# and the battle recap (compared file by file instead) hold both.
BY_NATURE = {"eventId", "durationMs", "terminalEvidenceSha256", "recapSha256"}


def comparable_archive(text):
    """An archive's text with what differs by nature replaced, and its
    lifecycle events in a fixed order (a replay's result is stored when the
    replay worker ends, which Wine's slower starts move among the saves)."""

    def blank(value):
        if isinstance(value, dict):
            return {k: f"<{k}>" if k in BY_NATURE else blank(v) for k, v in value.items()}
        if isinstance(value, list):
            return [blank(v) for v in value]
        return value

    archive = blank(json.loads(text))
    if "lifecycleEvents" in archive:
        # Whether the last replay ended before or after the run's end (then
        # recorded as capture_completed_after_terminal) is a matter of timing,
        # and so is whether a pass saw a shop save before the next replaced it.
        archive["lifecycleEvents"] = sorted(
            (e for e in archive["lifecycleEvents"]
             if e["eventType"] not in ("capture_completed_after_terminal",
                                       "showdown_state_changed")),
            key=lambda e: json.dumps(e, sort_keys=True))
    return json.dumps(archive, indent=1, ensure_ascii=False)


def tail(path, lines):
    text = path.read_text(errors="replace").splitlines() if path.exists() else []
    return "\n".join(line[:300] for line in text[-lines:])


def watch_account(watch, root, userdata):
    """What a stalled watch worker leaves to look at, short enough to be read
    whole in a CI log: alive or not, the game's files, the ends of its output."""
    state = "running" if watch.poll() is None else f"ended with {watch.returncode}"
    files = sorted(str(p.relative_to(userdata)) for p in userdata.rglob("*") if p.is_file())
    return (f"watch worker: {state}\ngame files: {files}\n"
            f"last lines of watch.out:\n{tail(root / 'watch.out', 6)}\n"
            f"last lines of watch.err:\n{tail(root / 'watch.err', 30)}")


def play_showdown(system, root, service):
    userdata, data, game = root / "userdata", root / "data", root / "game"
    write_stand_in_game(game)
    (root / "isolated").mkdir()
    (root / "native").mkdir()
    convert = win_path if system == "windows" else str
    runner = run_windows if system == "windows" else run_linux
    prefix = [ARGS.wine, str(Path(ARGS.windows_bin) / "duskledger-recorder.exe")] \
        if system == "windows" else [str(Path(ARGS.linux_bin) / "duskledger-recorder")]
    watch_args = ["--worker", "watch", "--userdata-dir", convert(userdata), "--data-dir",
                  convert(data), "--game-dir", convert(game), "--isolated-game-dir",
                  convert(root / "isolated"), "--native-lib-dir", convert(root / "native"),
                  "--interval", "0.25"]
    env = dict(os.environ)
    env.update(service_env(system, root, service))
    status, out_bytes, err_bytes = runner("private-sync-connect", ["--data-dir", convert(data)],
                                          env=env)
    expect(status == 0, f"{system}: private-sync-connect exit {status}: {err_bytes!r}")
    with open(root / "watch.out", "wb") as out, open(root / "watch.err", "wb") as err:
        watch = subprocess.Popen(prefix + watch_args, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, env=env)
        try:
            # The first line says the worker is watching.
            deadline = time.monotonic() + 60
            while b"watching" not in (root / "watch.out").read_bytes():
                expect(time.monotonic() < deadline and watch.poll() is None,
                       f"{system}: watch did not start: {(root / 'watch.err').read_bytes()!r}")
                time.sleep(0.2)
            # The same pace on both, slow enough for a watch pass under Wine
            # to see every save the game writes.
            step = "1.5"
            status, sim_out, sim_err = runner("game_sim", [
                "play", "--userdata-dir", convert(userdata), "--days", "3", "--seed", "11",
                "--step-seconds", step, "--battle-results", "--end-run"], timeout=300)
            expect(status == 0, f"{system}: game_sim exit {status}: {sim_err!r}")
            # Wait for the run's end and every replay.
            deadline = time.monotonic() + 240
            settled = 0  # the outbox queues the last change within 2 s: settled twice in a row
            while True:
                status, out_bytes, err_bytes = worker(system, root, ["status", "--data-dir", data])
                report = json.loads(out_bytes) if status == 0 else {}
                if (report.get("status") == "complete" and report.get("pendingReplayJobs") == 0
                        and report.get("counts", {}).get("battleSummaries") == 3
                        and sync_settled(report)):
                    settled += 1
                    if settled == 2:
                        break
                    time.sleep(2.5)
                    continue
                settled = 0
                expect(watch.poll() is None and time.monotonic() < deadline,
                       f"{system}: the Showdown was not closed and replayed: {out_bytes!r} "
                       f"{err_bytes!r}\n{watch_account(watch, root, userdata)}")
                time.sleep(1)
        finally:
            watch.send_signal(signal.SIGINT if system == "linux" else signal.SIGTERM)
            try:
                watch.wait(30)
            except subprocess.TimeoutExpired:
                watch.kill()
                watch.wait()
    with sqlite3.connect(data / "recorder.sqlite3") as db:
        showdown_id = db.execute("SELECT archive_showdown_id FROM showdowns").fetchone()[0]
    return showdown_id


def case_showdown_played_replayed_archived_synced_and_migrated(scratch):
    ids = {}
    uploads = {}
    for system in ("windows", "linux"):
        service = Service(scratch.base / ("service-" + system))
        try:
            ids[system] = play_showdown(system, scratch.roots[system], service)
        finally:
            service.close()
        uploads[system] = sorted(service.store.rglob("*.json"))
        expect(uploads[system], f"{system}: nothing was uploaded")
    # The archive the service stored from each system, after the replacements.
    stored = {system: ID_PATTERN.sub("showdown-<id>", TIME_PATTERN.sub(
        "<time>", max(paths, key=lambda p: int(p.stem.split("-")[-1])).read_text()))
              for system, paths in uploads.items()}
    stored = {system: comparable_archive(text) for system, text in stored.items()}
    expect_equal(stored["windows"], stored["linux"], "uploaded archives")
    roots = list(scratch.roots.values())

    # The journal's rows of record, compared with their ids and times replaced.
    rows = {}
    for system in ("windows", "linux"):
        with sqlite3.connect(scratch.roots[system] / "data" / "recorder.sqlite3") as db:
            rows[system] = {
                # The saves that decide a battle; a save between them can be
                # replaced by the next before a pass sees it (checked below).
                "snapshots": db.execute(
                    "SELECT day, stage, content_sha256 FROM snapshots "
                    "WHERE stage IN ('pre-battle-ready', 'post-battle') ORDER BY id").fetchall(),
                "summaries": db.execute(
                    "SELECT day, payload_json FROM battle_summaries ORDER BY day").fetchall(),
                "jobs": db.execute(
                    "SELECT day, status, input_sha256 FROM replay_jobs ORDER BY day").fetchall(),
                # (capture_completed_after_terminal: see comparable_archive)
                "events": sorted(db.execute(
                    "SELECT event_type, day FROM events "
                    "WHERE event_type NOT IN "
                    "('capture_completed_after_terminal', 'showdown_state_changed')").fetchall()),
            }
    expect(len(rows["windows"]["summaries"]) == 3, rows["windows"])
    seen = {}
    for system in ("windows", "linux"):
        with sqlite3.connect(scratch.roots[system] / "data" / "recorder.sqlite3") as db:
            seen[system] = {r[0] for r in db.execute("SELECT content_sha256 FROM snapshots")}
    expect(seen["windows"] <= seen["linux"] or seen["linux"] <= seen["windows"],
           "snapshots of saves the other system never saw")
    expect_equal(json.dumps(normal(json.loads(json.dumps(rows["windows"])), roots)),
                 json.dumps(normal(json.loads(json.dumps(rows["linux"])), roots)), "journal rows")

    # Evidence and replay files: the same bytes once the Showdown id and clock
    # readings are replaced.
    files = {}
    for system in ("windows", "linux"):
        data = scratch.roots[system] / "data"
        found = {}
        for folder in ("evidence", "replays"):
            base = data / folder / ids[system]
            for path in sorted(base.rglob("*.json")):
                found[f"{folder}/{path.relative_to(base).as_posix()}"] = ID_PATTERN.sub(
                    "showdown-<id>", TIME_PATTERN.sub("<time>", path.read_text()))
        files[system] = found
    expect(any(k.startswith("replays/") for k in files["windows"]), sorted(files["windows"]))
    expect_equal(sorted(files["windows"]), sorted(files["linux"]), "evidence and replay file names")
    for name in files["windows"]:
        expect_equal(files["windows"][name], files["linux"][name], name)

    # The export command: the archive file, byte for byte after the same replacements.
    archives = {}
    for system in ("windows", "linux"):
        root = scratch.roots[system]
        convert = win_path if system == "windows" else str
        runner = run_windows if system == "windows" else run_linux
        output = root / "exported.duskledger.json"
        status, out, err = runner("export-showdown-archive", [
            "--database", convert(root / "data" / "recorder.sqlite3"), "--data-dir",
            convert(root / "data"), "--showdown-id", ids[system], "--output", convert(output)])
        expect(status == 0, f"{system}: export exit {status}: {err!r}")
        archives[system] = comparable_archive(
            ID_PATTERN.sub("showdown-<id>", TIME_PATTERN.sub("<time>", output.read_text())))
        archives[system + "-printed"] = normal_text(out, roots)
    expect_equal(archives["windows"], archives["linux"], "exported archives")
    expect_equal(archives["windows-printed"], archives["linux-printed"], "export outputs")

    # The migration by hand on an already migrated data directory.
    reports = {}
    for system in ("windows", "linux"):
        root = scratch.roots[system]
        convert = win_path if system == "windows" else str
        runner = run_windows if system == "windows" else run_linux
        status, out, err = runner("migrate-showdown-v2", ["--data-dir", convert(root / "data")])
        expect(status == 0, f"{system}: migrate exit {status}: {err!r}")
        reports[system] = normal_text(out, roots)
    expect_equal(reports["windows"], reports["linux"], "migration reports")


def case_check_update_reads_the_manifest_over_https(scratch):
    manifest = scratch.base / "manifest.json"
    manifest.write_text(json.dumps({
        "manifestSchemaVersion": 1, "recorderVersion": "9.0.0", "releaseChannel": "alpha",
        "minimumSupportedRecorderVersion": "0.0.1",
        "releaseNotesUrl": "https://example.invalid/notes", "mandatory": False,
        "supportedSteamBuilds": [1], "installer": None}))
    service = Service(scratch.base / "service", ["--manifest", str(manifest)])
    try:
        url = service.addresses["manifestUrl"]
        outputs = {}
        for system in ("windows", "linux"):
            env = service_env(system, scratch.roots[system], service)
            status, out, err = worker(system, scratch.roots[system],
                                      ["check-update", "--manifest-url", url], env=env)
            expect(status == 0, f"{system}: exit {status}: {err!r}")
            outputs[system] = out
        expect(json.loads(outputs["windows"])["status"] == "release-announced", outputs["windows"])
        expect_equal(outputs["windows"], outputs["linux"], "check-update outputs")
        # Plain http is refused before any network activity, on both.
        for system in ("windows", "linux"):
            status, out, err = worker(system, scratch.roots[system], [
                "check-update", "--manifest-url", url.replace("https:", "http:")])
            last = err.decode().replace("\r\n", "\n").rstrip("\n").splitlines()[-1]
            expect(status == 1 and last == "ValueError: Recorder update manifests must use HTTPS",
                   f"{system}: {status} {err!r}")
        # A server whose authority is trusted nowhere fails verification, on both.
        untrusted = Service(scratch.base / "untrusted", ["--manifest", str(manifest)],
                            trusted=False)
        try:
            for system in ("windows", "linux"):
                status, out, err = worker(system, scratch.roots[system], [
                    "check-update", "--manifest-url", untrusted.addresses["manifestUrl"],
                    "--update-timeout", "5"])
                last = err.decode().replace("\r\n", "\n").rstrip("\n").splitlines()[-1]
                expect(status == 1 and last.startswith("URLError: "), f"{system}: {status} {err!r}")
        finally:
            untrusted.close()
    finally:
        service.close()


def case_check_update_keeps_its_time_out_against_a_silent_server(scratch):
    """A server that keeps its answer's headers back longer than the update
    time-out: both systems give up after about the time-out, with the same
    failure, instead of sitting the server out."""
    manifest = scratch.base / "manifest.json"
    manifest.write_text(json.dumps({
        "manifestSchemaVersion": 1, "recorderVersion": "9.0.0", "releaseChannel": "alpha",
        "minimumSupportedRecorderVersion": "0.0.1",
        "releaseNotesUrl": "https://example.invalid/notes", "mandatory": False,
        "supportedSteamBuilds": [1], "installer": None}))
    service = Service(scratch.base / "slow-service", ["--manifest", str(manifest), "--delay", "8"])
    try:
        url = service.addresses["manifestUrl"]
        lasts = {}
        for system in ("windows", "linux"):
            env = service_env(system, scratch.roots[system], service)
            started = time.monotonic()
            status, out, err = worker(system, scratch.roots[system],
                                      ["check-update", "--manifest-url", url,
                                       "--update-timeout", "1"], env=env)
            took = time.monotonic() - started
            lines = err.decode().replace("\r\n", "\n").rstrip("\n").splitlines()
            last = lines[-1] if lines else ""
            expect(status == 1 and last.startswith("TimeoutError: "),
                   f"{system}: exit {status}: {out!r} {err!r}")
            # Wine's start-up costs a second or two of its own.
            expect(took < 6, f"{system}: gave up only after {took:.1f} s: {last}")
            lasts[system] = last
        expect_equal(lasts["windows"], lasts["linux"], "the time-out's failure")
    finally:
        service.close()


OLD_IDS = ["showdown-0123456789abcdef", "showdown-1B4E28BA-2FA1-41D2-883F-0016D3CCA427"]


def make_old_data_folder(data):
    """A data folder as builds of the earlier identity scheme left it: the old
    identity columns and meta values, and evidence and exports under the old
    identifiers."""
    data.mkdir(parents=True)
    with sqlite3.connect(data / "recorder.sqlite3") as db:
        db.executescript("""
            PRAGMA journal_mode=WAL;
            CREATE TABLE recorder_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
            CREATE TABLE showdowns (id INTEGER PRIMARY KEY, showdown_key TEXT NOT NULL UNIQUE,
              public_showdown_id TEXT NOT NULL UNIQUE, status TEXT NOT NULL,
              first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL,
              latest_day INTEGER NOT NULL, source_steam_build INTEGER NOT NULL,
              source_exe_sha256 TEXT NOT NULL, source_pack_sha256 TEXT NOT NULL);
            CREATE TABLE events (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL
              REFERENCES showdowns(id), event_key TEXT NOT NULL UNIQUE,
              event_type TEXT NOT NULL, day INTEGER, source_kind TEXT NOT NULL,
              confidence TEXT NOT NULL, observed_at TEXT NOT NULL, payload_json TEXT NOT NULL);
            CREATE TABLE replay_jobs (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL
              REFERENCES showdowns(id), day INTEGER NOT NULL, input_sha256 TEXT NOT NULL,
              status TEXT NOT NULL, evidence_path TEXT NOT NULL,
              attempts INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
              updated_at TEXT NOT NULL, last_error TEXT, UNIQUE (showdown_id, day, input_sha256));
            CREATE TABLE showdown_sync_state (showdown_id INTEGER PRIMARY KEY REFERENCES
              showdowns(id), revision INTEGER NOT NULL DEFAULT 0, content_sha256 TEXT,
              remote_deleted INTEGER NOT NULL DEFAULT 0, last_uploaded_revision INTEGER,
              last_uploaded_at TEXT, last_error TEXT);
            CREATE TABLE upload_outbox (id INTEGER PRIMARY KEY, showdown_id INTEGER NOT NULL
              REFERENCES showdowns(id), revision INTEGER NOT NULL, cloud_showdown_id TEXT NOT NULL,
              archive_sha256 TEXT NOT NULL, payload_json TEXT NOT NULL,
              status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0,
              next_attempt_at TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
              uploaded_at TEXT, last_http_status INTEGER, last_error TEXT,
              UNIQUE (showdown_id, revision));
            INSERT INTO recorder_meta (key, value) VALUES ('schema_version', '2'),
              ('showdown_archive_schema_version', '1'), ('recorder_version', '0.0.9');
        """)
        for number, identifier in enumerate(OLD_IDS, start=1):
            db.execute("INSERT INTO showdowns VALUES (?, ?, ?, 'capturing', "
                       "'2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z', 1, 100, 'e', 'p')",
                       (number, str(number) * 64, identifier))
            db.execute("INSERT INTO events (showdown_id, event_key, event_type, day, "
                       "source_kind, confidence, observed_at, payload_json) VALUES "
                       "(?, ?, 'pre_battle_board', 1, 'observed', 'high', "
                       "'2025-01-01T00:00:00Z', '{}')",
                       (number, identifier + ":pre-battle:1:" + identifier))
            evidence = data / "evidence" / identifier
            evidence.mkdir(parents=True)
            (evidence / "day-1-prebattle.json").write_text(
                json.dumps({"showdownId": identifier, "day": 1}))
        (data / "exports").mkdir()
        (data / "exports" / (OLD_IDS[0] + ".duskledger.json")).write_text(
            json.dumps({"showdownId": OLD_IDS[0]}))


def case_an_old_data_folder_is_migrated_the_same_on_both_systems(scratch):
    """The migration of an earlier scheme's data folder, with its recovery
    backup of folders and files: every start of such a player runs it."""
    reports = {}
    for system in ("windows", "linux"):
        data = scratch.roots[system] / "old-data"
        make_old_data_folder(data)
        convert = win_path if system == "windows" else str
        runner = run_windows if system == "windows" else run_linux
        status, out, err = runner("migrate-showdown-v2", ["--data-dir", convert(data)])
        expect(status == 0, f"{system}: migrate exit {status}: {out!r} {err!r}")
        report = json.loads(out)
        expect(report.get("status") == "migrated", f"{system}: {report}")
        recovery = list((data / "recovery").glob("showdown-v2-*"))
        expect(len(recovery) == 1, f"{system}: recovery folders {recovery}")
        for identifier in OLD_IDS:
            copied = recovery[0] / "evidence" / identifier / "day-1-prebattle.json"
            expect(copied.is_file(), f"{system}: the backup lacks {copied}")
        with sqlite3.connect(data / "recorder.sqlite3") as db:
            ids = [row[0] for row in db.execute(
                "SELECT archive_showdown_id FROM showdowns ORDER BY id")]
        expect(all(ID_PATTERN.fullmatch(i) for i in ids), f"{system}: ids {ids}")
        for identifier in ids:
            expect((data / "evidence" / identifier / "day-1-prebattle.json").is_file(),
                   f"{system}: no evidence under {identifier}")
        # Later starts find it current.
        status, out, err = worker(system, scratch.roots[system],
                                  ["status", "--data-dir", data])
        expect(status == 0, f"{system}: status after the migration: {status} {err!r}")
        reports[system] = sorted(report)
    expect_equal(reports["windows"], reports["linux"], "the members of the migration reports")


CASES = [
    case_version_prints_the_same_bytes,
    case_plain_start_opens_the_window_or_says_it_is_missing,
    case_malformed_command_lines_exit_two,
    case_validation_stops_print_the_same_message,
    case_status_of_a_new_data_directory_and_its_journal,
    case_terminal_recovery_without_showdowns_fails_the_same,
    case_check_update_reads_the_manifest_over_https,
    case_check_update_keeps_its_time_out_against_a_silent_server,
    case_showdown_played_replayed_archived_synced_and_migrated,
    case_an_old_data_folder_is_migrated_the_same_on_both_systems,
]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-bin", required=True)
    parser.add_argument("--windows-bin", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("-k", dest="only", default="")
    parser.add_argument("--window", action="store_true",
                        help="the Windows build has the window (Qt for Windows)")
    ARGS = parser.parse_args()
    ARGS.linux_bin = str(Path(ARGS.linux_bin).resolve())
    ARGS.windows_bin = str(Path(ARGS.windows_bin).resolve())
    failed = 0
    for case in CASES:
        name = case.__name__[len("case_"):]
        if ARGS.only not in name:
            continue
        scratch = Scratch()
        started = time.monotonic()
        try:
            case(scratch)
            print(f"[ PASSED ] {name} ({time.monotonic() - started:.1f} s)", flush=True)
        except Skip as why:
            SKIPPED.append((name, str(why)))
            print(f"[ SKIPPED] {name}: {why}", flush=True)
        except Exception:  # a failed case is reported and the next one runs
            failed += 1
            print(f"[ FAILED ] {name} ({time.monotonic() - started:.1f} s)", flush=True)
            traceback.print_exc()
        finally:
            if not os.environ.get("DL_E2E_KEEP"):
                scratch.close()
    for name, why in SKIPPED:
        print(f"skipped under Wine: {name}: {why}")
    print(f"windows e2e: {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
