#!/usr/bin/env python3
"""Checks that the backend's modules point one way: each file of src/ includes only headers of
its own module or of modules below it, so no two modules can include each other.

The order is the list below, lowest first; a module may include any module of a lower rank. Run
by `./dev check`; exits 1 and names each include that points up or sideways.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")

# Lowest first. Modules on one line share a rank and may not include each other.
LAYERS = [
    ["core"],
    ["flow"],
    ["events"],
    ["sys"],
    ["commands"],
    ["terminal"],
    ["store", "ssh", "host_files"],
    ["sftp", "local_terminal"],
    ["wire"],
    ["shell/browser", "shell/desktop", "shell/windows"],
    ["app"],
]
RANK = {m: i for i, row in enumerate(LAYERS) for m in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(rel):
    """The module a path under src/ belongs to ('shell/browser' for src/shell/browser/x.h)."""
    parts = rel.split("/")
    if parts[0] == "shell" and len(parts) > 2:
        return "shell/" + parts[1]
    return parts[0] if len(parts) > 1 else None


def main():
    problems = []
    for dirpath, _, files in os.walk(SRC):
        for f in sorted(files):
            if not f.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, SRC).replace(os.sep, "/")
            mine = module_of(rel)
            if mine not in RANK:
                problems.append(f"src/{rel}: module '{mine}' is in no layer")
                continue
            text = open(path, encoding="utf-8").read()
            for inc in INCLUDE.findall(text):
                theirs = module_of(inc)
                if theirs is None or theirs == mine:
                    continue
                if theirs not in RANK:
                    if os.path.exists(os.path.join(SRC, inc)):
                        problems.append(f"src/{rel}: includes {inc} of a module in no layer")
                    continue
                if RANK[theirs] >= RANK[mine]:
                    where = "above" if RANK[theirs] > RANK[mine] else "beside"
                    problems.append(f"src/{rel}: includes {inc} ({theirs}, {where} {mine})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the module order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
