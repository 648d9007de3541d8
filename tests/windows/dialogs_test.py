#!/usr/bin/env python3
"""The Windows build's native pickers (the common item dialogs), shown by build/windows/
dialog_probe.exe under Wine on a private Xvfb display and answered with real keys through XTEST
(tests/e2e_input.py), as a person answers them: a name typed into the dialog's name field, Enter
or Escape. Also: without any display the pickers fail with a text at once instead of hanging.

  dialogs_test.py [--report FILE]   FILE gets {"passed": n, "failed": n, "skipped": n}
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_test_support import BUILD, ROOT, main, wine_env  # noqa: E402

PROBE = os.path.join(BUILD, "dialog_probe.exe")
INPUT = os.path.join(ROOT, "tests", "e2e_input.py")
# python3-xlib is Debian's package for the system Python.
PYTHON = "/usr/bin/python3"

# The titles Wine gives the dialogs (no title of our own: the system's names the action).
TITLES = {"files": "Open", "folder": "Select Folder", "save": "Save"}


def wine_path(posix):
    # Wine's drive Z: is the root of the file system.
    return "Z:" + posix.replace("/", "\\")


def missing():
    for tool in ("wine", "Xvfb"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if not os.path.exists(PROBE):
        return "build/windows/dialog_probe.exe was not built"
    return None


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Picker:
    """One probe run: its dialog answered with keys until the probe has printed its answer."""

    def __init__(self, display, kind, arg):
        self.display, self.kind = display, kind
        self.proc = subprocess.Popen(["wine", PROBE, kind, arg], cwd=BUILD, env=wine_env(display),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     encoding="utf-8")

    def answer(self, *keys):
        # Keys sent while Wine is still taking the focus it was just given can be lost, so the
        # answer is given again (it replaces the field's whole text, so it can be) until the dialog
        # has closed.
        for _ in range(6):
            r = subprocess.run([PYTHON, INPUT, TITLES[self.kind], "key", *keys],
                               env=wine_env(self.display), capture_output=True, text=True)
            if r.returncode != 0 and self.proc.poll() is None:
                raise AssertionError(f"no {TITLES[self.kind]} dialog: {r.stderr}")
            try:
                out, _ = self.proc.communicate(timeout=20)
                return out.splitlines()
            except subprocess.TimeoutExpired:
                continue
        self.proc.kill()
        raise AssertionError(f"the {TITLES[self.kind]} dialog never took the answer {keys}")


def typed(text):
    keys = []
    for ch in text:
        keys.append({" ": "space", ".": "period", "-": "minus", '"': "shift+apostrophe"}.get(ch, ch))
    # Wine's edit field knows no Ctrl+A: the field's text is selected from its end to its start.
    return ["End", "shift+Home", *keys, "Return"]


class WithDisplay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = missing()
        if reason:
            raise unittest.SkipTest(reason)
        # A Wine server still running from a process without a display (the unit tests) would
        # serve these too, and no window could be made: wait for it to end first.
        subprocess.run(["wineserver", "-w"], env=wine_env(None), timeout=300)
        cls.x = Xvfb()
        cls.dir = tempfile.mkdtemp(prefix="quon-dialogs-")
        for name in ("a.txt", "b c.txt"):
            with open(os.path.join(cls.dir, name), "w") as f:
                f.write(name)
        os.mkdir(os.path.join(cls.dir, "sub"))

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_several_files_in_the_start_folder(self):
        start = wine_path(self.dir)
        out = Picker(self.x.display, "files", start).answer(*typed('"a.txt" "b c.txt"'))
        self.assertEqual(sorted(out), [f"chosen {start}\\a.txt", f"chosen {start}\\b c.txt"])

    def test_a_folder_of_the_start_folder(self):
        start = wine_path(self.dir)
        out = Picker(self.x.display, "folder", start).answer(*typed("sub"))
        self.assertEqual(out, [f"chosen {start}\\sub"])

    def test_a_save_name_without_extension_gets_the_filters(self):
        out = Picker(self.x.display, "save", "quon-backup.bak").answer(*typed("mine"))
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith("chosen ") and out[0].endswith("\\mine.bak"), out)

    def test_the_proposed_save_name_is_taken_as_it_stands(self):
        out = Picker(self.x.display, "save", "quon-backup.bak").answer("Return")
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].endswith("\\quon-backup.bak"), out)

    def test_escape_cancels(self):
        for kind in ("files", "folder", "save"):
            with self.subTest(kind=kind):
                out = Picker(self.x.display, kind, wine_path(self.dir)).answer("Escape")
                self.assertEqual(out, ["cancelled"])


class WithoutDisplay(unittest.TestCase):
    def test_every_picker_fails_with_a_text(self):
        reason = missing()
        if reason:
            self.skipTest(reason)
        for kind in ("files", "folder", "save"):
            with self.subTest(kind=kind):
                r = subprocess.run(["wine", PROBE, kind, "C:\\"], cwd=BUILD, env=wine_env(None),
                                   capture_output=True, text=True, encoding="utf-8", timeout=120)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertRegex(r.stdout, r"^failed 无法打开文件对话框：")


if __name__ == "__main__":
    sys.exit(main(sys.modules[__name__]))
