"""What the Windows build's Python tests under Wine share: where the build is, Wine's environment
and the report tests/run_all.py reads."""
import json
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "windows")


def wine_env(display):
    """Wine's environment, on the X display `display` or on none."""
    e = dict(os.environ, WINEDEBUG="-all")
    e.pop("DISPLAY", None)
    if display:
        e["DISPLAY"] = display
    return e


def main(module):
    """Runs the module's tests; `--report FILE` writes {"passed", "failed", "skipped"} to FILE."""
    report = None
    if len(sys.argv) == 3 and sys.argv[1] == "--report":
        report = sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    if report:
        with open(report, "w") as f:
            json.dump({"passed": result.testsRun - failed - skipped, "failed": failed,
                       "skipped": skipped}, f)
    return 1 if failed else 0
