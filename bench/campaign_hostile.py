"""The fault campaign's hostile kinds: what another program or another user of
the machine can leave where the recorder reads or writes.

  hostile-steam  a fake home whose Steam library holds the stand-in game and,
                 beside it, one hostile file: a FIFO, a link to /dev/zero, a
                 sparse file of 1 to 5 GiB, a folder or a 5 MiB file, as the
                 library list, as an app manifest sorted before the game's, or
                 as the game's executable or pack. The window's discovery
                 (tools/discover_game) must end within 10 s (60 s when a huge
                 game file is hashed) and 150 MB: Steam's
                 files are passed over and the game still found, a hostile
                 game file refused with a ValueError naming it.
  shared-links   a Showdown is recorded, then exported into a sticky folder
                 that everyone may write to, where another user has linked the
                 guessable names (the old "<name>.tmp", the output itself) to
                 a file of the player's. The export must succeed and the
                 player's file stay as it was, with no temporary left.
  foreign-data   the data folder was made first by another user (mode 0777;
                 owned by nobody when the campaign runs as root), with
                 watcher.pid.tmp, logs/watcher.log and recorder.sqlite3-wal
                 linked to files of the player's. Every worker command that
                 names it must exit 1 with the message that names the folder,
                 touching nothing; a folder of its own then works.

Each case is one check; a trial runs several and counts a loss for each one
that was not refused (or passed over) cleanly.
"""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

GIB = 1 << 30
STEAM_FILE_LIMIT = 4 << 20
DISCOVERY_SECONDS = 10
# A huge regular game file is hashed whole (at a disk's or memory's pace), which
# is what a real pack takes too: only its memory is bounded, not its time.
HASHING_SECONDS = 60
DISCOVERY_MB = 150


def victim(folder, name="victim.txt"):
    path = Path(folder) / name
    path.write_text("the player's own\n")
    return path


def untouched(path):
    return path.read_text() == "the player's own\n"


def make_hostile(path, kind, rng):
    """Puts a hostile `kind` under `path`, whatever was there."""
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev-zero":
        path.symlink_to("/dev/zero")
    elif kind == "sparse":
        with open(path, "wb") as out:
            out.truncate(rng.randint(1, 5) * GIB)
    elif kind == "folder":
        path.mkdir()
    elif kind == "oversized":
        with open(path, "wb") as out:
            out.write(b'"AppState" { "appid" "1" "installdir" "Quorvel Showdown" }\n')
            out.write(b"\t\"path\"\t\t\"/nowhere\"\n" * ((STEAM_FILE_LIMIT + 4096) // 21))


def run_measured(command, env, limit, work):
    """Runs a program; returns (status, or None when it ran past `limit` and
    was killed; its output; its error output; its peak resident memory in MB)."""
    out_path, err_path = work / "out.txt", work / "err.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(command, env=env, stdout=out, stderr=err,
                                   stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + limit
    timed_out = False
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() >= deadline and not timed_out:
            timed_out = True
            process.kill()
        time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    return (None if timed_out else process.returncode), out_path.read_text(errors="replace"), \
        err_path.read_text(errors="replace"), usage.ru_maxrss / 1024


# --- hostile Steam files ------------------------------------------------------------

STEAM_KINDS = ("fifo", "dev-zero", "sparse", "folder", "oversized")
STEAM_PLACES = ("library list", "app manifest", "game executable", "game pack")


def hostile_steam(trial):
    bin_dir = Path(trial.args.bin).resolve()
    cases = [(kind, place) for kind in STEAM_KINDS for place in STEAM_PLACES]
    trial.rng.shuffle(cases)
    worst_seconds = 0.0
    for number, (kind, place) in enumerate(cases[:6]):
        home = trial.work / ("home-%d" % number)
        steam = home / ".local" / "share" / "Steam"
        installed = subprocess.run([str(bin_dir / "game_sim"), "install", "--steam-root", str(steam)],
                                   capture_output=True, text=True, check=True)
        game = Path(json.loads(installed.stdout)["gameDir"])
        target = {"library list": steam / "steamapps" / "libraryfolders.vdf",
                  "app manifest": steam / "steamapps" / "appmanifest_1.acf",
                  "game executable": game / "quorvel_showdown.exe",
                  "game pack": game / "quorvel_showdown.pck"}[place]
        make_hostile(target, kind, trial.rng)
        env = {key: value for key, value in os.environ.items()
               if key not in ("LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        env["HOME"] = str(home)
        began = time.monotonic()
        limit = HASHING_SECONDS if place.startswith("game") else DISCOVERY_SECONDS
        status, out, err, peak_mb = run_measured([str(bin_dir / "discover-game")], env, limit,
                                                 trial.work)
        seconds = time.monotonic() - began
        worst_seconds = max(worst_seconds, seconds)
        case = "%s as the %s" % (kind, place)
        said = (out + err).strip()[-200:]
        if status is None:
            trial.losses.lose("hostile-steam", "%s: discovery still running after %d s" % (
                case, limit))
        elif peak_mb > DISCOVERY_MB:
            trial.losses.lose("hostile-steam", "%s: %.0f MB resident" % (case, peak_mb))
        elif place.startswith("game") and kind in ("fifo", "dev-zero", "folder"):
            # Not a file: that folder holds no game (a name swapped after that
            # look is refused by the hashing, as the unit tests show).
            if status != 0 or '"discovery":{"path":null' not in out:
                trial.losses.lose("hostile-steam", "%s: status %s, %s" % (case, status, said))
        elif place.startswith("game"):
            # A regular file, hashed within bounded memory: not the supported build.
            if status != 0 or '"supported":false' not in out:
                trial.losses.lose("hostile-steam", "%s: status %s, %s" % (case, status, said))
        elif status != 0 or ('"path":"%s"' % game) not in out:
            trial.losses.lose("hostile-steam", "%s: the game was not found: %s" % (case, said))
        shutil.rmtree(home, ignore_errors=True)
    return "6 cases, slowest discovery %.2f s" % worst_seconds


# --- links in shared folders ----------------------------------------------------------

def shared_links(trial):
    trial.start()
    trial.start_watch()
    trial.play(trial.args.step_seconds, days=1)
    trial.settle()
    trial.check()
    bin_dir = Path(trial.args.bin).resolve()
    rows = trial.rig.query("SELECT archive_showdown_id FROM showdowns")
    if not rows:
        trial.losses.lose("shared-links", "no Showdown was recorded to export")
        return "nothing to export"
    shared = trial.work / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    player_file = victim(trial.work)
    cases = 0
    for number, (fmt, planted) in enumerate([("archive", ".tmp"), ("showdown", ".tmp"),
                                             ("archive", ""), ("showdown", "")]):
        output = shared / ("archive-%d.json" % number)
        link = Path(str(output) + planted)
        link.symlink_to(player_file)
        result = subprocess.run(
            [str(bin_dir / "export-showdown-archive"), "--database", str(trial.rig.database),
             "--data-dir", str(trial.rig.data), "--showdown-id", rows[0][0], "--output",
             str(output), "--format", fmt], capture_output=True, text=True)
        cases += 1
        case = "%s with a link at %s" % (fmt, link.name)
        if result.returncode != 0:
            trial.losses.lose("shared-links", "%s: status %d: %s" % (
                case, result.returncode, result.stderr.strip()[-200:]))
        if not untouched(player_file):
            trial.losses.lose("shared-links", "%s: the player's file was written" % case)
            victim(trial.work)
        if output.is_symlink() or not output.is_file():
            trial.losses.lose("shared-links", "%s: the output is not a file of its own" % case)
    stray = [p.name for p in shared.iterdir() if p.name.endswith(".tmp") and not p.is_symlink()]
    if stray:
        trial.losses.lose("shared-links", "temporaries left behind: %s" % ", ".join(stray))
    return "%d exports into a shared folder" % cases


# --- a data folder made by another user -----------------------------------------------

def foreign_data(trial):
    bin_dir = Path(trial.args.bin).resolve()
    recorder = str(bin_dir / "duskledger-recorder")
    data = trial.work / "shared" / "DuskLedger" / "Recorder"
    (data / "logs").mkdir(parents=True)
    player_file = victim(trial.work)
    for name in ("watcher.pid.tmp", "logs/watcher.log", "logs/watcher-error.log",
                 "recorder.sqlite3-wal"):
        (data / name).symlink_to(player_file)
    # The other user's folder: open to everyone, or (as root) owned by nobody and closed.
    as_root = os.geteuid() == 0
    foreign_owner = as_root and trial.rng.random() < 0.5
    if foreign_owner:
        os.chown(data, 65534, 65534)
        os.chmod(data, 0o700)
        reason = "is owned by another user"
    else:
        os.chmod(data, 0o777)
        reason = "is writable by other users"
    before = sorted(str(p.relative_to(data)) for p in data.rglob("*"))
    userdata = trial.work / "userdata"
    game = trial.work / "game"
    cases = 0
    for command in (["status"], ["sync"], ["process", "--isolated-game-dir", str(game),
                                            "--native-lib-dir", str(game)],
                    ["observe", "--userdata-dir", str(userdata), "--game-dir", str(game)],
                    ["watch", "--userdata-dir", str(userdata), "--game-dir", str(game)],
                    ["finalize", "--userdata-dir", str(userdata)]):
        cases += 1
        try:
            result = subprocess.run([recorder, "--worker", *command, "--data-dir", str(data)],
                                    capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            trial.losses.lose("foreign-data", "%s: still running after 30 s" % command[0])
            continue
        expected = "RuntimeError: The data folder %s cannot be used: %s %s." % (data, data, reason)
        last = result.stderr.strip().splitlines()[-1] if result.stderr.strip() else ""
        if result.returncode != 1 or not last.startswith(expected):
            trial.losses.lose("foreign-data", "%s: status %d: %s" % (
                command[0], result.returncode, last[-200:]))
        if not untouched(player_file):
            trial.losses.lose("foreign-data", "%s: the player's file was written" % command[0])
            victim(trial.work)
    after = sorted(str(p.relative_to(data)) for p in data.rglob("*"))
    if after != before:
        trial.losses.lose("foreign-data", "the folder changed: %s" % sorted(set(after) - set(before)))
    # The player's own folder beside it works.
    own = trial.work / "own" / "DuskLedger" / "Recorder"
    result = subprocess.run([recorder, "--worker", "status", "--data-dir", str(own)],
                            capture_output=True, text=True, timeout=60)
    cases += 1
    if result.returncode != 0 or (os.stat(own).st_mode & 0o7777) != 0o700:
        trial.losses.lose("foreign-data", "an own data folder: status %d, mode %o" % (
            result.returncode, os.stat(own).st_mode & 0o7777 if own.exists() else 0))
    return "%d commands, the folder %s" % (cases, reason)


RUNNERS = {"hostile-steam": hostile_steam, "shared-links": shared_links,
           "foreign-data": foreign_data}
