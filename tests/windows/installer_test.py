#!/usr/bin/env python3
"""The Windows installer as a player meets it, under Wine.

scripts/package-windows.sh builds and signs the installer with a throw-away
code-signing certificate made here (a test authority and a publisher
certificate it issued). Then, in a Wine prefix of its own, made fresh:
  - the printed `installer` object is valid for a release manifest
    and names this installer (its SHA-256, the certificate's publisher);
  - `osslsigncode verify` accepts the signatures of the installer, the
    installed programs and the uninstaller against the test authority;
  - the silent installation (/S) needs no administrator and puts the
    programs, recorder-version.json, update-manifest.json and every DLL in
    %LOCALAPPDATA%\\Programs\\DuskLedger Recorder\\bin, a Start-menu entry and
    an entry in the current user's list of installed programs;
  - the installed `duskledger-recorder.exe --worker version` prints what the
    Linux build prints, and `--worker check-update` reads a loopback HTTPS
    manifest that names this installer;
  - with the window in the build, a plain start keeps the window open;
  - the silent uninstallation removes the program, its Start-menu entry and
    its list entry, and keeps the data folder %LOCALAPPDATA%\\DuskLedger\\Recorder.

Usage: installer_test.py --linux-bin DIR --windows-build DIR --wine WINE --prefix DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import windows_e2e as e2e  # noqa: E402  (the loopback service and Wine helpers)

REPO = Path(__file__).resolve().parents[2]
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DuskLedgerRecorder"
PUBLISHER = "DuskLedger Test Publisher"
FAILURES = []


def check(condition, message):
    print(("ok     " if condition else "FAILED ") + message, flush=True)
    if not condition:
        FAILURES.append(message)
    return condition


def run(argv, **kwargs):
    return e2e.run([str(a) for a in argv], **kwargs)


def wine(args, **kwargs):
    return run([e2e.ARGS.wine] + list(args), **kwargs)


def wine_path(windows_path):
    """A Windows path of the prefix as a Linux path."""
    status, out, err = wine(["winepath", "-u", windows_path])
    assert status == 0, err
    return Path(out.decode().strip())


def windows_variable(name):
    status, out, err = wine(["cmd", "/c", "echo", f"%{name}%"])
    assert status == 0, err
    return out.decode().strip()


def make_certificates(folder):
    """A test authority and a code-signing certificate it issued (key under a password)."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
            "-out", "ca.pem", "-subj", "/CN=DuskLedger Test Code Signing Authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-keyout", "publisher.key", "-passout", "pass:test-password",
            "-out", "publisher.csr", "-subj", f"/O=DuskLedger Test/CN={PUBLISHER}")
    (folder / "publisher.ext").write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "publisher.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "publisher.ext", "-out", "publisher.pem")
    (folder / "chain.pem").write_bytes((folder / "publisher.pem").read_bytes() +
                                       (folder / "ca.pem").read_bytes())


def verify_signature(path, ca):
    status, out, err = run(["osslsigncode", "verify", "-CAfile", ca, "-in", path])
    text = (out + err).decode(errors="replace")
    return status == 0 and "Signature verification: ok" in text and PUBLISHER in text, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-bin", required=True)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()
    windows_build = Path(args.windows_build).resolve()
    e2e.ARGS = argparse.Namespace(linux_bin=str(Path(args.linux_bin).resolve()),
                                  windows_bin=str(windows_build / "bin"), wine=args.wine)
    # As scripts/test-windows.sh sets them: quiet, no Mono or Gecko installer.
    os.environ.setdefault("WINEDEBUG", "-all")
    os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    started = time.monotonic()
    work = Path(tempfile.mkdtemp(prefix="dl-installer-test-"))
    service = None
    try:
        # --- Build and sign -------------------------------------------------------------
        make_certificates(work)
        env = {"DL_SIGN_CERT": str(work / "chain.pem"), "DL_SIGN_KEY": str(work / "publisher.key"),
               "DL_SIGN_PASSWORD": "test-password"}
        status, out, err = run([REPO / "scripts" / "package-windows.sh", windows_build], env=env,
                               timeout=1200)
        sys.stdout.write(err.decode(errors="replace"))
        if not check(status == 0, "scripts/package-windows.sh built the installer"):
            return 1
        installer_object = json.loads(out)
        installers = list((windows_build / "installer").glob("DuskLedgerRecorder-*-setup.exe"))
        check(len(installers) == 1, f"one installer: {installers}")
        installer = installers[0]
        version = json.loads((REPO / "resources" / "recorder-version.json").read_text())["recorderVersion"]
        check(installer.name == f"DuskLedgerRecorder-{version}-setup.exe", f"installer name {installer.name}")
        print(f"       {installer.name}: {installer.stat().st_size / 1e6:.1f} MB")
        sha256 = subprocess.run(["sha256sum", installer], capture_output=True, text=True).stdout.split()[0]
        check(list(installer_object) == ["url", "sha256", "signatureType", "publisher"] and
              installer_object["url"].startswith("https://") and
              installer_object["url"].endswith("/" + installer.name) and
              installer_object["sha256"] == sha256 and re.fullmatch("[0-9a-f]{64}", sha256) and
              installer_object["signatureType"] == "authenticode" and
              installer_object["publisher"] == PUBLISHER,
              f"the printed installer object names this installer: {json.dumps(installer_object)}")
        # No administrator: the installer's manifest asks Windows to run it as the user who starts it.
        check(b'requestedExecutionLevel level="asInvoker"' in installer.read_bytes(),
              "the installer asks for no administrator (asInvoker)")
        ok, text = verify_signature(installer, work / "ca.pem")
        check(ok, "osslsigncode verify: the installer is signed by the publisher" + ("" if ok else "\n" + text))
        with_window = (windows_build / "installer" / "stage" / "bin" / "Qt6Widgets.dll").exists()
        print(f"       the installer holds {'the window and ' if with_window else ''}the command-line programs")

        # --- Install into a fresh prefix --------------------------------------------------
        prefix = Path(args.prefix).resolve()
        shutil.rmtree(prefix, ignore_errors=True)
        os.environ["WINEPREFIX"] = str(prefix)
        t = time.monotonic()
        status, out, err = run([REPO / "scripts" / "wine-run.sh", prefix, "wineboot", "--init"], timeout=300)
        assert status == 0, err
        print(f"       a fresh Wine prefix in {time.monotonic() - t:.0f} s")
        local = windows_variable("LOCALAPPDATA")
        appdata = windows_variable("APPDATA")
        install_dir = wine_path(local + r"\Programs\DuskLedger Recorder")
        data_dir_windows = local + r"\DuskLedger\Recorder"
        shortcut = wine_path(appdata + r"\Microsoft\Windows\Start Menu\Programs\DuskLedger Recorder.lnk")

        t = time.monotonic()
        status, out, err = wine([installer, "/S"], timeout=300)
        check(status == 0, f"the silent installation ended with 0 ({time.monotonic() - t:.0f} s)")
        bin_dir = install_dir / "bin"
        expected = ["duskledger-recorder.exe", "export-showdown-archive.exe", "migrate-showdown-v2.exe",
                    "recorder-version.json", "update-manifest.json"]
        if with_window:
            expected += ["Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "platforms/qwindows.dll"]
        for name in expected:
            check((bin_dir / name).is_file(), f"installed: bin/{name}")
        check((install_dir / "uninstall.exe").is_file(), "installed: uninstall.exe")
        check((bin_dir / "recorder-version.json").read_bytes() ==
              (REPO / "resources" / "recorder-version.json").read_bytes(), "recorder-version.json as shipped")
        check(shortcut.is_file(), "the Start-menu entry")
        status, out, err = wine(["reg", "query", UNINSTALL_KEY])
        listing = out.decode(errors="replace")
        check(status == 0 and "DuskLedger Recorder" in listing and PUBLISHER in listing and
              "uninstall.exe" in listing and version in listing,
              "the entry in the current user's list of installed programs")
        for binary in ["bin/duskledger-recorder.exe", "bin/export-showdown-archive.exe", "uninstall.exe"]:
            ok, text = verify_signature(install_dir / binary, work / "ca.pem")
            check(ok, f"osslsigncode verify: {binary}" + ("" if ok else "\n" + text))

        # --- The installed programs -------------------------------------------------------
        elsewhere = work / "elsewhere"
        elsewhere.mkdir()
        program = bin_dir / "duskledger-recorder.exe"
        status, out, err = wine([program, "--worker", "version"], cwd=elsewhere)
        linux = run([Path(e2e.ARGS.linux_bin) / "duskledger-recorder", "--worker", "version"])
        check(status == 0 and out == linux[1] and json.loads(out)["recorderVersion"] == version,
              f"the installed --worker version finds recorder-version.json: {out[:80]!r} {err[-300:]!r}")
        check(not any(elsewhere.iterdir()), "version wrote nothing in its working folder")

        manifest = work / "manifest.json"
        manifest.write_text(json.dumps({
            "manifestSchemaVersion": 1, "recorderVersion": version, "releaseChannel": "alpha",
            "minimumSupportedRecorderVersion": version,
            "releaseNotesUrl": "https://updates.duskledger.example/notes.html", "mandatory": False,
            "supportedSteamBuilds": [20251201], "installer": installer_object}))
        service = e2e.Service(work / "service", ["--manifest", str(manifest)])
        status, out, err = wine([program, "--worker", "check-update", "--manifest-url",
                                 service.addresses["manifestUrl"]])
        result = json.loads(out) if status == 0 else {}
        check(status == 0 and result.get("status") == "up-to-date" and result.get("installerAvailable") is True
              and result.get("currentVersion") == version,
              f"the installed --worker check-update reads the manifest naming this installer: {out!r} {err[-300:]!r}")

        # The data folder the window and the worker use, with a journal in it.
        status, out, err = wine([program, "--worker", "status", "--data-dir", data_dir_windows])
        data_dir = wine_path(data_dir_windows)
        check(status == 0 and (data_dir / "recorder.sqlite3").is_file(),
              f"a journal in the data folder {data_dir_windows}: {err[-300:]!r}")

        if with_window:
            # A plain start opens the window and keeps it open, on the platform
            # plugin the installer ships (Qt's `windows`), Wine drawing it on a
            # virtual display of the test's own.
            display = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                        "-nolisten", "tcp"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            number = display.stdout.readline().decode().strip()
            log = open(work / "window.log", "wb")
            try:
                window = subprocess.Popen([e2e.ARGS.wine, str(program)], stdin=subprocess.DEVNULL,
                                          stdout=log, stderr=subprocess.STDOUT, cwd=elsewhere,
                                          env=dict(os.environ, DISPLAY=f":{number}"))
                time.sleep(10)
                still_open = window.poll() is None
                window.kill()
                window.wait()
            finally:
                log.close()
                display.kill()
                display.wait()
            check(bool(number) and still_open, "the installed program's plain start keeps its window open: " +
                  (work / "window.log").read_text(errors="replace")[-400:])

        # --- Uninstall --------------------------------------------------------------------
        t = time.monotonic()
        status, out, err = wine([install_dir / "uninstall.exe", "/S"], timeout=300)
        # The uninstaller runs from a copy of itself in the temporary folder; wait for it.
        deadline = time.monotonic() + 120
        while install_dir.exists() and time.monotonic() < deadline:
            time.sleep(0.5)
        check(status == 0 and not install_dir.exists(),
              f"the silent uninstallation removed the program folder ({time.monotonic() - t:.0f} s)")
        check(not shortcut.exists(), "the Start-menu entry is gone")
        status, out, err = wine(["reg", "query", UNINSTALL_KEY])
        check(status != 0, "the list entry is gone")
        check((data_dir / "recorder.sqlite3").is_file(), "the data folder and its journal are kept")
    finally:
        if service is not None:
            service.close()
        subprocess.run([shutil.which("wineserver") or "/usr/lib/wine/wineserver64", "-k"],
                       env=dict(os.environ), capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    print(f"installer test: {len(FAILURES)} failed, {time.monotonic() - started:.0f} s")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
