#!/usr/bin/env python3
"""The Windows build hands clicked web addresses to the system's default handler, and
nothing else. Under Wine the default handler of such addresses ends in the host's xdg-open, which
this test replaces with a script that writes down what it was given.

  links_test.py [--report FILE]   FILE gets {"passed": n, "failed": n, "skipped": n}
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_test_support import BUILD, main, wine_env  # noqa: E402

PROBE = os.path.join(BUILD, "open_probe.exe")


class OpenExternally(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("wine", "wineserver"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is not installed")
        if not os.path.exists(PROBE):
            raise unittest.SkipTest("build/windows/open_probe.exe was not built")
        cls.dir = tempfile.mkdtemp(prefix="quon-links-")
        cls.opened = os.path.join(cls.dir, "opened.txt")
        fake = os.path.join(cls.dir, "xdg-open")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{cls.opened}'\n")
        os.chmod(fake, 0o755)
        cls.env = wine_env(None)
        cls.env["PATH"] = cls.dir + os.pathsep + cls.env["PATH"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open(self, uri):
        subprocess.run(["wine", PROBE, uri], cwd=BUILD, env=self.env, check=True, timeout=300)

    def handed_over(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_web_address_reaches_the_default_handler_whole(self):
        # Wine sends mail addresses on through its own mail route, not to xdg-open; which schemes
        # leave at all is the unit table's business.
        uri = "https://example.invalid/a?b=1&c=%20d#e"
        self.open(uri)
        deadline = time.monotonic() + 120
        while uri not in self.handed_over() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn(uri, self.handed_over())

    def test_other_addresses_are_not_opened(self):
        before = self.handed_over()
        # Wine's own default handler of ftp addresses is the same as that of web ones: one of them
        # reaching xdg-open shows the rule was passed over.
        for uri in ("ftp://example.invalid/x", "file:///etc/hostname", "javascript:x"):
            self.open(uri)
        # Every Wine process, a handler it might have started included, has ended.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)
        self.assertEqual(self.handed_over(), before)


if __name__ == "__main__":
    sys.exit(main(sys.modules[__name__]))
