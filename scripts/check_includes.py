#!/usr/bin/env python3
"""The include check: a module may include only itself and the modules below it.

Fails (status 1) on a back-arrow, on a production file that includes a test
double or a test, and on an operating-system header or an operating-system
#ifdef outside platform/.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# What each module may include besides itself. Arrows point down only; the
# two command folders use only the library they front (and what it stands on).
BASE = {"failure"}
ALLOWED = {
    "failure": set(),
    "platform": BASE,
    "common": {"platform"} | BASE,
    "journal": {"common", "platform"} | BASE,
    "http": {"common", "platform"} | BASE,
    "archive": {"journal", "common", "platform"} | BASE,
    "capture": {"journal", "common", "platform"} | BASE,
    "replay": {"journal", "common", "platform"} | BASE,
    "update_check": {"http", "common", "platform"} | BASE,
    "recorder": {"capture", "replay", "update_check", "archive", "journal", "http", "common",
                 "platform"} | BASE,
    "migration": {"journal", "common", "platform"} | BASE,
    "private_sync": {"archive", "journal", "http", "common", "platform"} | BASE,
    "export_showdown_archive": {"archive", "journal", "common", "platform"} | BASE,
    "migrate_showdown_v2": {"migration", "journal", "common", "platform"} | BASE,
    "desktop_app": {"private_sync", "migration", "recorder", "capture", "replay", "update_check",
                    "archive", "journal", "http", "common", "platform"} | BASE,
}

OS_HEADERS = re.compile(
    r"#\s*include\s*<(unistd|signal|fcntl|dirent|spawn|poll|pthread|windows|winbase|shlobj|"
    r"shellapi|wincrypt|dpapi|tlhelp32|psapi|io|direct|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+)\.h>")
OS_IFDEF = re.compile(r"#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__APPLE__|__unix__)\b")
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')


def module_of(relative: str) -> str:
    return relative.split("/", 1)[0]


def allowed(module: str, target: str) -> bool:
    target_module = module_of(target)
    if target_module == module:
        return True
    return target_module in ALLOWED[module]


def main() -> int:
    problems = []
    checked = 0
    for module in ALLOWED:
        folder = ROOT / module
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            relative = path.relative_to(ROOT).as_posix()
            checked += 1
            text = path.read_text(encoding="utf-8")
            for number, line in enumerate(text.splitlines(), 1):
                where = f"{relative}:{number}"
                match = INCLUDE.search(line)
                if match and not allowed(module, match.group(1)):
                    problems.append(f"{where}: {module} may not include {match.group(1)}")
                if module != "platform" and OS_HEADERS.search(line):
                    problems.append(f"{where}: operating-system header outside platform/: {line.strip()}")
                if module != "platform" and OS_IFDEF.search(line):
                    problems.append(f"{where}: operating-system #if outside platform/: {line.strip()}")
    if checked == 0:
        print("include check: no source files found under " + str(ROOT))
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"include check: {len(problems)} problem(s)")
        return 1
    print(f"include check: every include of {checked} files points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
