"""Private sync for the fault campaign: the web service stand-in
(tools/fake_service) with its upload log, device registration, and the checks
of what reached the service against the journal's upload outbox."""

import hashlib
import json
import os
import secrets
import signal
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

# The recorder's own settings: the sync worker's --sync-timeout (connecting and
# every wait on the answer) and the deadline of a whole exchange.
SYNC_TIMEOUT = 8.0
SYNC_DEADLINE = 60.0
LONGEST_RETRY_EXPONENT = 10
# How late a due retry may start: the next sync scan (every 2 s), the outbox
# pass itself and the start of a sync worker.
RETRY_SLACK = 5.0


def retry_delay(attempts):
    return 2 ** min(attempts, LONGEST_RETRY_EXPONENT)


def parse_utc(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ" if "." in text else
                             "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()


class Service:
    """A fake_service process with the device API, its uploads kept in a store
    folder and logged one line per request; the next registration gets a
    token of our choosing, so that it can be looked for in every output."""

    def __init__(self, bin_dir, work, faults=None, rate=0.0, seed=1):
        self.work = Path(work)
        self.token = "dlut_campaign_" + secrets.token_hex(16)
        self.ca_file = self.work / "service-ca.pem"
        self.store = self.work / "service-store"
        self.log_path = self.work / "service-uploads.jsonl"
        command = [str(Path(bin_dir) / "fake_service"), "--device-api", "--ca-file",
                   str(self.ca_file), "--store-dir", str(self.store), "--upload-log",
                   str(self.log_path), "--upload-token", self.token]
        if faults:
            command += ["--upload-faults", ",".join(faults), "--upload-fault-rate", str(rate),
                        "--fault-seed", str(seed), "--stall-seconds", str(SYNC_TIMEOUT + 4),
                        "--trickle-seconds", "2"]
        ready = self.work / "service.json"
        with open(ready, "wb") as out, open(self.work / "service.log", "ab") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)
        for _ in range(200):
            text = ready.read_text() if ready.exists() else ""
            if text.strip():
                self.api_base_url = json.loads(text)["apiBaseUrl"]
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("fake_service did not start; see %s" % (self.work / "service.log"))

    def env(self):
        """What the recorder's processes need to reach this service."""
        return {"SSL_CERT_FILE": str(self.ca_file), "DUSKLEDGER_API_BASE_URL": self.api_base_url,
                "LOCALAPPDATA": str(self.work / "local-app-data")}

    def connect(self, rig):
        """Registers the rig's installation and turns private sync on."""
        result = subprocess.run(
            [str(rig.bin / "private-sync-connect"), "--data-dir", str(rig.data)],
            env=dict(os.environ, **self.env()), capture_output=True, timeout=60)
        (self.work / "connect.out").write_bytes(result.stdout + result.stderr)
        if result.returncode != 0:
            raise SystemExit("private-sync-connect failed: %s" % result.stderr.decode())

    def requests(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class OutboxWatch:
    """Reads the upload outbox now and then and keeps the first sight of every
    (row, attempts) state, with the monotonic time it was seen."""

    def __init__(self, rig):
        self.rig = rig
        self.seen = {}  # (cloud id, revision, attempts) -> row as a dict
        self.next_look = 0.0

    def look(self, every=0.25):
        now = time.monotonic()
        if now < self.next_look:
            return
        self.next_look = now + every
        rows = self.rig.query(
            "SELECT cloud_showdown_id, revision, attempts, status, next_attempt_at, updated_at, "
            "last_error, last_http_status FROM upload_outbox")
        for row in rows or []:
            cloud, revision, attempts = row[0], row[1], row[2]
            self.seen.setdefault((cloud, str(revision), attempts), {
                "status": row[3], "next_attempt_at": row[4], "updated_at": row[5],
                "last_error": row[6], "last_http_status": row[7], "seen": now,
                "wall": time.time()})

    def off_clock(self, seconds):
        """How many failed attempts set their next attempt more than `seconds`
        away from the true time they were seen at: retries set under a clock
        that was off."""
        return sum(1 for state in self.seen.values()
                   if abs(parse_utc(state["next_attempt_at"]) - state["wall"]) > seconds)


def sync_settled(rig):
    """Every Showdown queued, its latest revision uploaded, nothing pending."""
    rows = rig.query(
        "SELECT (SELECT COUNT(*) FROM showdowns), "
        "(SELECT COUNT(*) FROM showdown_sync_state WHERE remote_deleted = 0 AND "
        "last_uploaded_revision = revision), "
        "(SELECT COUNT(*) FROM upload_outbox WHERE status = 'pending')")
    if not rows:
        return False
    showdowns, uploaded, pending = rows[0]
    return showdowns == uploaded and pending == 0


def check_stored(rig, service, lose):
    """Each Showdown's latest revision uploaded, and every uploaded revision
    stored by the service exactly as queued, once."""
    store_devices = [p for p in service.store.iterdir()] if service.store.exists() else []
    if len(store_devices) > 1:
        lose("sync-stored", "uploads under %d devices" % len(store_devices))
    device = store_devices[0] if store_devices else service.store / "none"
    for archive_id, revision, uploaded in rig.query(
            "SELECT s.archive_showdown_id, st.revision, st.last_uploaded_revision FROM showdowns s "
            "LEFT JOIN showdown_sync_state st ON st.showdown_id = s.id") or []:
        if revision is None or uploaded != revision:
            lose("sync-stored", "%s: revision %s queued, %s uploaded" % (archive_id, revision, uploaded))
    for cloud, revision, sha, payload in rig.query(
            "SELECT cloud_showdown_id, revision, archive_sha256, payload_json FROM upload_outbox "
            "WHERE status = 'uploaded'") or []:
        path = device / cloud / ("revision-%d.json" % revision)
        body = path.read_bytes() if path.exists() else None
        if body is None or hashlib.sha256(body).hexdigest() != sha or body != payload.encode():
            lose("sync-stored", "%s revision %d uploaded but not stored as queued" % (cloud, revision))
    stored = {}
    for request in service.requests():
        key = (request["showdownId"], request["revision"])
        if request["stored"]:
            stored[key] = stored.get(key, 0) + 1
        if request["status"] == 409:
            lose("sync-stored", "%s revision %s sent with two archives" % key)
    for key, times in stored.items():
        if times != 1:
            lose("sync-stored", "%s revision %s stored %d times" % (key + (times,)))


def check_token(service, folders, outputs, lose):
    """The plain upload token appears in no file of the folders and in none of
    the outputs collected."""
    token = service.token.encode()
    for folder in folders:
        for path in Path(folder).rglob("*"):
            if path.is_file() and path != service.log_path:
                try:
                    if token in path.read_bytes():
                        lose("token", "the upload token is in %s" % path)
                except OSError:
                    pass
    for name, text in outputs:
        if token in text:
            lose("token", "the upload token is in the output of %s" % name)


def check_attempts(rig, service, outbox, lose, clock_offset):
    """Against the service's log of upload requests: every request the
    recorder sent is counted in its row (failed attempts plus the one that
    succeeded); every retry waits its delay 2^min(n, 10) s and comes no later
    than that delay allows; and every failed attempt ends when its fault says:
    a drop or a flood (an answer over the size cap) at once, a stall at the
    time-out, a trickle at the deadline."""
    requests = service.requests()
    by_row = {}
    for request in requests:
        by_row.setdefault((request["showdownId"], request["revision"]), []).append(request)
    rows = {(cloud, str(revision)): (attempts, status) for cloud, revision, attempts, status in
            rig.query("SELECT cloud_showdown_id, revision, attempts, status FROM upload_outbox")}
    ends = []  # (start, end) of every request, monotonic
    for key, sent in by_row.items():
        attempts, status = rows.get(key, (None, None))
        if attempts is None or len(sent) != attempts + (1 if status == "uploaded" else 0):
            lose("sync-attempts", "%s revision %s: %d requests, attempts %s, %s" % (
                key + (len(sent), attempts, status)))
            continue
        for number, request in enumerate(sent, start=1):
            state = outbox.seen.get(key + (number,))
            if state is None:
                ends.append((request["at"], request["at"] + 2))
                continue
            ends.append((request["at"], parse_utc(state["updated_at"]) - clock_offset))
    for key, sent in by_row.items():
        for number, request in enumerate(sent, start=1):
            if (key[0], key[1]) not in rows or rows[key][0] < number:
                continue  # this request succeeded
            state = outbox.seen.get(key + (number,))
            if state is None:
                lose("sync-schedule", "%s revision %s: failed attempt %d never seen" % (key + (number,)))
                continue
            _check_failed_attempt(key, number, request, state, lose, clock_offset)
            if number < len(sent):
                _check_retry(key, number, state, sent[number]["at"], ends, lose, clock_offset)


def _check_failed_attempt(key, number, request, state, lose, clock_offset):
    ended = parse_utc(state["updated_at"]) - clock_offset
    took = ended - request["at"]
    expected = {"trickle": SYNC_DEADLINE, "stall": SYNC_TIMEOUT}.get(request["fault"], 0.0)
    if request["fault"] == "none" and request["status"] in (200, 201):
        lose("sync-schedule", "%s revision %s: attempt %d answered %d but counted failed" % (
            key + (number, request["status"])))
    if not expected - 1.0 <= took <= expected + 4.0:
        lose("sync-schedule", "%s revision %s: attempt %d (%s) ended after %.1f s" % (
            key + (number, request["fault"], took)))
    error = state["last_error"] or ""
    if request["fault"] in ("trickle", "stall") and not error.startswith("TimeoutError"):
        lose("sync-schedule", "%s revision %s: attempt %d (%s) failed with %s" % (
            key + (number, request["fault"], error)))
    if request["fault"] == "flood" and "answer larger than" not in error:
        lose("sync-schedule", "%s revision %s: attempt %d (flood) failed with %s" % (
            key + (number, error)))


def _check_retry(key, number, state, next_start, ends, lose, clock_offset):
    delay = parse_utc(state["next_attempt_at"]) - parse_utc(state["updated_at"])
    if abs(delay - retry_delay(number)) > 0.001:
        lose("sync-schedule", "%s revision %s: delay %.3f s after attempt %d" % (
            key + (delay, number)))
    due = parse_utc(state["next_attempt_at"]) - clock_offset
    if next_start < due - 0.05:
        lose("sync-schedule", "%s revision %s: attempt %d came %.2f s early" % (
            key + (number + 1, due - next_start)))
    # Late only beyond the slack and the time other attempts held the one sync worker.
    held = sum(end - max(start, due) for start, end in ends if start < next_start and end > due)
    if next_start > due + RETRY_SLACK + max(held, 0.0):
        lose("sync-schedule", "%s revision %s: attempt %d came %.1f s after its due time" % (
            key + (number + 1, next_start - due)))
