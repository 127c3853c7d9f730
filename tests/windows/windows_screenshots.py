#!/usr/bin/env python3
"""The window of the Windows build, under Wine on a virtual display (Xvfb),
saved to docs/screenshots/windows-overview.png and windows-showdowns.png.

A Showdown of three days is first recorded by the Windows worker under Wine
(the simulated game and the loopback web service, as tests/windows/windows_e2e.py
plays it); its data folder becomes the prefix's %LOCALAPPDATA%\\DuskLedger\\Recorder,
where the window looks. The window opens on Qt's `windows` platform (the one a
player gets), Wine drawing it on Xvfb; the Linux screen_grab reads the display.

Usage: windows_screenshots.py --linux-bin DIR --windows-bin DIR --wine WINE --prefix DIR
(scripts/screenshots-windows.sh runs it after building what it needs)."""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import windows_e2e as e2e  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
OUT = REPO / "docs" / "screenshots"
# Qt's default dialog font is "MS Shell Dlg 2"; a fresh prefix maps it to a
# serif face. Map it (and Segoe UI, which the window asks for first) to an
# installed sans, as Windows itself has one.
FONT_SUBSTITUTES = r"""REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]
"MS Shell Dlg"="Open Sans"
"MS Shell Dlg 2"="Open Sans"
"""


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linux-bin", required=True)
    parser.add_argument("--windows-bin", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(linux_bin=str(Path(args.linux_bin).resolve()),
                                  windows_bin=str(Path(args.windows_bin).resolve()), wine=args.wine)
    os.environ["WINEPREFIX"] = str(Path(args.prefix).resolve())
    os.environ.setdefault("WINEDEBUG", "-all")
    os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    work = Path(tempfile.mkdtemp(prefix="dl-windows-shots-"))
    processes = []
    service = None
    try:
        if not (Path(args.prefix) / "system.reg").exists():
            subprocess.run([REPO / "scripts" / "wine-run.sh", args.prefix, "wineboot", "--init"], check=True,
                           capture_output=True)
        # Windows' fonts are not in Wine: the look-alikes the window falls back to
        # (fonts-open-sans, fonts-inconsolata) are found through fontconfig.
        (work / "fonts.reg").write_text(FONT_SUBSTITUTES)
        e2e.run([args.wine, "regedit", "/S", e2e.win_path(work / "fonts.reg")])

        print("== recording a Showdown of three days with the Windows worker", flush=True)
        root = work / "play"
        root.mkdir()
        service = e2e.Service(work / "service")
        e2e.play_showdown("windows", root, service)

        status, out, err = e2e.run([args.wine, "cmd", "/c", "echo", "%LOCALAPPDATA%"])
        status, out, err = e2e.run([args.wine, "winepath", "-u", out.decode().strip()])
        data = Path(out.decode().strip()) / "DuskLedger" / "Recorder"
        shutil.rmtree(data, ignore_errors=True)
        data.parent.mkdir(parents=True, exist_ok=True)
        shutil.copytree(root / "data", data)

        print("== the window on a virtual display", flush=True)
        # Wine's desktop process keeps the display of the session that started
        # it: the recording's session, which had none, ends first.
        subprocess.run([shutil.which("wineserver") or "/usr/lib/wine/wineserver64", "-k"], capture_output=True)
        subprocess.run([shutil.which("wineserver") or "/usr/lib/wine/wineserver64", "-w"], capture_output=True)
        display = f":{120 + random.randrange(100)}"
        processes.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.environ["DISPLAY"] = display
        for _ in range(50):
            if xdotool("getmouselocation").returncode == 0:
                break
            time.sleep(0.1)
        env = dict(os.environ, DUSKLEDGER_API_BASE_URL=service.addresses["apiBaseUrl"],
                   WINEQT_QPA_PLATFORM="windows")
        log = open(work / "window.log", "wb")
        processes.append(subprocess.Popen([args.wine, str(Path(args.windows_bin).resolve() / "duskledger-recorder.exe")],
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                          env=env, cwd=work))
        window = ""
        deadline = time.monotonic() + 90
        while not window and time.monotonic() < deadline:
            window = xdotool("search", "--name", "^DuskLedger Recorder").stdout.split("\n")[0].strip()
            time.sleep(0.5)
        if not window:
            print((work / "window.log").read_text(errors="replace")[-2000:])
            raise SystemExit("the window did not appear")
        xdotool("windowmove", window, 0, 0)
        time.sleep(4)
        geometry = xdotool("getwindowgeometry", window).stdout
        print(geometry.strip())

        def click(x, y):
            xdotool("mousemove", "--window", window, x, y, "click", "1")
            xdotool("mousemove", 1270, 790)
            time.sleep(1.5)

        def shoot(name):
            path = OUT / name
            subprocess.run([str(Path(args.linux_bin) / "screen_grab"), "--output", str(path), "--x", "0",
                            "--y", "0", "--width", "1080", "--height", "720"], check=True)
            print(path)

        # Points inside the navigation (as scripts/screenshots.sh), relative to the window.
        click(110, 122)
        shoot("windows-overview.png")
        click(110, 174)
        shoot("windows-showdowns.png")
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait()
        if service is not None:
            service.close()
        subprocess.run([shutil.which("wineserver") or "/usr/lib/wine/wineserver64", "-k"], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
