#!/usr/bin/env python3
"""Runs every test suite of the project and ends with one line: 'N passed, N failed, N skipped'.

Suites: the backend's GoogleTest cases through CTest (unit and integration, the latter against a
private sshd), the page's Vitest cases, the end-to-end tests in a real Chromium and under Xvfb,
the Debian package built from the release build, and the Windows cross build's tests under Wine.
Exits non-zero when anything failed or a suite could not run at all.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "test")

# The names of the tests that failed, by suite, repeated at the very end of the run: a log kept
# only in its last lines still names them.
FAILED_TESTS = []


def note_failed(suite, read_names):
    """Adds the names `read_names()` gives; a report it cannot read never changes the counts."""
    try:
        FAILED_TESTS.extend(f"{suite}: {n}" for n in read_names())
    except (OSError, ValueError, KeyError, TypeError, ET.ParseError) as e:
        FAILED_TESTS.append(f"{suite}: (failed tests not named: {e})")


def junit_failures(path):
    return [c.get("classname") if c.get("classname", "").endswith(c.get("name", "")) else
            f"{c.get('classname')}.{c.get('name')}"
            for c in ET.parse(path).getroot().iter("testcase")
            if c.find("failure") is not None or c.find("error") is not None
            or c.get("status") == "fail"]


def log(msg):
    print(f"\033[1;34m[test]\033[0m {msg}", flush=True)


def run(cmd, cwd, env=None):
    log(" ".join(cmd))
    return subprocess.run(cmd, cwd=cwd, env=env).returncode


def ctest():
    junit = os.path.join(BUILD, "ctest-junit.xml")
    if os.path.exists(junit):
        os.remove(junit)
    env = dict(os.environ)
    # GTK, GLib and OpenSSL keep process-wide caches until exit; only our own code is checked.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("LSAN_OPTIONS", f"suppressions={ROOT}/tests/lsan.supp:print_suppressions=0")
    rc = run(["ctest", "--test-dir", BUILD, "-j2", "--output-on-failure", "--output-junit", junit],
             ROOT, env)
    if not os.path.exists(junit):
        return 0, 1, 0, "ctest produced no report"
    passed = failed = skipped = 0
    for case in ET.parse(junit).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    if failed:
        note_failed("backend", lambda: junit_failures(junit))
    if rc != 0 and failed == 0:
        failed = 1
    return passed, failed, skipped, None


def vitest():
    out = os.path.join(BUILD, "vitest.json")
    if os.path.exists(out):
        os.remove(out)
    rc = run(["npx", "vitest", "run", "--reporter=default", "--reporter=json",
              f"--outputFile.json={out}"], os.path.join(ROOT, "ui"))
    if not os.path.exists(out):
        return 0, 1, 0, "vitest produced no report"
    with open(out) as f:
        r = json.load(f)
    passed, failed = r.get("numPassedTests", 0), r.get("numFailedTests", 0)
    skipped = r.get("numPendingTests", 0) + r.get("numTodoTests", 0)
    if failed:
        note_failed("page", lambda: [
            f"{os.path.relpath(f['name'], os.path.join(ROOT, 'ui'))}: {a.get('fullName')}"
            for f in r.get("testResults", []) for a in f.get("assertionResults", [])
            if a.get("status") == "failed"])
    if rc != 0 and failed == 0:
        failed = 1
    return passed, failed, skipped, None


def e2e():
    e2e_dir = os.path.join(ROOT, "ui", "e2e")
    files = sorted(f for f in os.listdir(e2e_dir) if f.endswith(".test.mjs")) if os.path.isdir(e2e_dir) else []
    if not files:
        return 0, 0, 0, None
    tap = os.path.join(BUILD, "e2e.tap")
    env = dict(os.environ)
    env["QUON_BIN"] = os.path.join(BUILD, "quon-ssh")
    env["QUON_SSHD"] = os.path.join(BUILD, "quon-test-sshd")
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    rc = run(["node", "--experimental-websocket", "--test", "--test-concurrency=1",
              "--test-reporter=spec", "--test-reporter-destination=stdout",
              "--test-reporter=tap", f"--test-reporter-destination={tap}"]
             + [os.path.join("e2e", f) for f in files], os.path.join(ROOT, "ui"), env)
    passed = failed = skipped = 0
    if os.path.exists(tap):
        for line in open(tap):
            parts = line.split()
            if len(parts) == 3 and parts[0] == "#" and parts[2].isdigit():
                n = int(parts[2])
                if parts[1] == "pass":
                    passed = n
                elif parts[1] == "fail":
                    failed = n
                elif parts[1] in ("skipped", "todo"):
                    skipped += n
    if failed:
        # Subtests are indented under their test; a file that failed as a whole is named too.
        note_failed("end-to-end", lambda: [
            m.group(1) for m in (re.match(r"^\s*not ok \d+ - (.*)$", line) for line in open(tap)) if m])
    if rc != 0 and failed == 0:
        failed = 1
    return passed, failed, skipped, None


def package():
    report = os.path.join(BUILD, "package.json")
    os.makedirs(BUILD, exist_ok=True)
    if os.path.exists(report):
        os.remove(report)
    rc = run([sys.executable, os.path.join(ROOT, "tests", "package", "check_package.py"),
              os.path.join(ROOT, "build", "release", "quon-ssh"), report], ROOT)
    if not os.path.exists(report):
        return 0, 1, 0, "the package check produced no report"
    with open(report) as f:
        r = json.load(f)
    passed, failed = r["passed"], r["failed"]
    if failed:
        note_failed("package", lambda: [c["name"] for c in r.get("cases", []) if not c["ok"]])
    if rc != 0 and failed == 0:
        failed = 1
    return passed, failed, 0, None


def gtest_counts(report):
    passed = failed = skipped = 0
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("result") == "skipped":
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


class WindowsSshd:
    """The Linux test build's private sshd, for the Windows integration tests under Wine: its
    port and account go to the Wine process through the environment, with a folder of the
    account's own for the remote files, removed again at the end."""

    def __init__(self):
        self.proc = None
        self.remote = None
        self.env = {}
        self.problem = None

    def __enter__(self):
        binary = os.path.join(BUILD, "quon-test-sshd")
        if not os.path.exists(binary):
            self.problem = "the Linux test build's quon-test-sshd is missing (its tests skip)"
            return self
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        info = json.loads(self.proc.stdout.readline() or "{}")
        if "port" not in info:
            self.problem = f"the test sshd did not start: {info.get('error', 'no answer')}"
            return self
        self.remote = os.path.join(info["home"], f"quon-win-{os.getpid()}")
        subprocess.run(["rm", "-rf", self.remote], check=False)
        os.makedirs(self.remote)
        subprocess.run(["chown", f"{info['user']}:", self.remote], check=False)
        self.env = {"QUON_TEST_SSHD_PORT": str(info["port"]), "QUON_TEST_SSHD_USER": info["user"],
                    "QUON_TEST_SSHD_PASSWORD": info["password"], "QUON_TEST_REMOTE_DIR": self.remote}
        return self

    def __exit__(self, *exc):
        if self.remote:
            subprocess.run(["rm", "-rf", self.remote], check=False)
        if self.proc:
            # Closing its standard input stops the server.
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def unittest_counts(report, rc):
    """(passed, failed, skipped) from the counts a Windows test script wrote, a failure added when
    it exited badly without counting one; None when it wrote none."""
    if not os.path.exists(report):
        return None
    with open(report) as f:
        r = json.load(f)
    p, f, s = r["passed"], r["failed"], r["skipped"]
    if rc != 0 and f == 0:
        f = 1
    return p, f, s


def windows():
    build = os.path.join(ROOT, "build", "windows")
    exes = ["unit_windows", "integration_windows"]
    if not all(os.path.exists(os.path.join(build, f"{e}.exe")) for e in exes + ["quon-ssh"]):
        return 0, 1, 0, "the Windows test binaries were not built"
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    # Wine has no window to show here; its first start creates the prefix without one.
    env.pop("DISPLAY", None)
    totals = [0, 0, 0]
    problems = []
    with WindowsSshd() as sshd:
        if sshd.problem:
            # Only the tests that need the server skip; they say why in their report.
            log(f"windows: {sshd.problem}")
        env.update(sshd.env)
        for exe in exes:
            report = os.path.join(build, f"{exe}.xml")
            if os.path.exists(report):
                os.remove(report)
            # Relative to the folder it runs in: Wine reads an absolute POSIX path as one on
            # drive C.
            rc = run(["wine", os.path.join(build, f"{exe}.exe"), f"--gtest_output=xml:{exe}.xml"],
                     build, env)
            if not os.path.exists(report):
                totals[1] += 1
                problems.append(f"{exe} produced no report")
                continue
            p, f, s = gtest_counts(report)
            if f:
                note_failed("windows", lambda: junit_failures(report))
            if rc != 0 and f == 0:
                f = 1
            totals = [totals[0] + p, totals[1] + f, totals[2] + s]
        # The program itself in browser mode, reached from here as a browser or a script would.
        report = os.path.join(build, "browser_mode.json")
        if os.path.exists(report):
            os.remove(report)
        rc = run([sys.executable, os.path.join(ROOT, "tests", "windows", "browser_mode_test.py"),
                  os.path.join(build, "quon-ssh.exe"), report], build, env)
        counted = unittest_counts(report, rc)
        if counted is None:
            totals[1] += 1
            problems.append("the browser-mode test produced no report")
        else:
            totals = [t + c for t, c in zip(totals, counted)]
    # The pickers on a private X display, answered with keys, and the links handed to the host's
    # default handler: each file a unittest module that writes its counts.
    for name in ("dialogs_test.py", "links_test.py"):
        counts = os.path.join(build, name[:-3] + ".json")
        if os.path.exists(counts):
            os.remove(counts)
        rc = run(["/usr/bin/python3", os.path.join(ROOT, "tests", "windows", name), "--report",
                  counts], ROOT)
        counted = unittest_counts(counts, rc)
        if counted is None:
            totals[1] += 1
            problems.append(f"tests/windows/{name} produced no report")
            continue
        totals = [t + c for t, c in zip(totals, counted)]
    return totals[0], totals[1], totals[2], "; ".join(problems) or None


def main():
    only = set(sys.argv[1:])
    totals = [0, 0, 0]
    problems = []
    for name, suite in (("backend", ctest), ("page", vitest), ("end-to-end", e2e),
                        ("package", package), ("windows", windows)):
        if only and name not in only:
            continue
        p, f, s, problem = suite()
        log(f"{name}: {p} passed, {f} failed, {s} skipped")
        totals[0] += p
        totals[1] += f
        totals[2] += s
        if problem:
            problems.append(f"{name}: {problem}")
    for p in problems:
        log(p)
    if FAILED_TESTS:
        log("failed:")
        for name in FAILED_TESTS[:60]:
            log(f"  {name}")
        if len(FAILED_TESTS) > 60:
            log(f"  and {len(FAILED_TESTS) - 60} more")
    print(f"{totals[0]} passed, {totals[1]} failed, {totals[2]} skipped", flush=True)
    return 1 if totals[1] or problems else 0


if __name__ == "__main__":
    sys.exit(main())
