#!/usr/bin/env python3
"""Benchmarks of Quon SSH. Prints figures (and ratios against a peer measured in the same run
where there is one); nothing here passes or fails on speed."""
import os
import re
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
BIN = os.path.join(BUILD, "quon-ssh")


def log(msg):
    print(f"\033[1;34m[bench]\033[0m {msg}", flush=True)


def env_with_home(home):
    e = dict(os.environ)
    e.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    return e


def page_bench_browser():
    with tempfile.TemporaryDirectory() as home:
        p = subprocess.Popen([BIN, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                             env=env_with_home(home), text=True)
        url = p.stdout.readline().strip()
        driver = subprocess.Popen(["node", os.path.join(ROOT, "ui", "bench", "driveBrowserBench.mjs"), url],
                                  cwd=os.path.join(ROOT, "ui"))
        for line in p.stdout:
            if line.startswith("[bench]"):
                print("  " + line[8:].rstrip(), flush=True)
        p.wait(timeout=300)
        # The backend ends itself once the page reported; the driver then closes the browser.
        driver.wait(timeout=60)


def page_bench_desktop():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp"], stdout=subprocess.PIPE, text=True)
    display = ":" + xvfb.stdout.readline().strip()
    try:
        with tempfile.TemporaryDirectory() as home:
            e = env_with_home(home)
            e.update(DISPLAY=display, QUON_BENCH_PAGE="1", XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1")
            p = subprocess.Popen([BIN], stdout=subprocess.PIPE, env=e, text=True)
            for line in p.stdout:
                if line.startswith("[bench]"):
                    print("  " + line[8:].rstrip(), flush=True)
            p.wait(timeout=300)
    finally:
        xvfb.terminate()
        xvfb.wait()


def terminal():
    """Keystroke latency and cat throughput against bare ssh; backend memory with 10 terminals."""
    subprocess.run([os.path.join(BUILD, "bench_terminal")], check=False)
    sshd = subprocess.Popen([os.path.join(BUILD, "quon-test-sshd")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    info = sshd.stdout.readline().strip()
    try:
        if '"error"' in info:
            log(f"memory benchmark skipped: {info}")
            return
        with tempfile.TemporaryDirectory() as home:
            p = subprocess.Popen([BIN, "--serve", "--port", "0"], stdout=subprocess.PIPE,
                                 env=env_with_home(home), text=True)
            url = p.stdout.readline().strip()
            subprocess.run(["node", "--experimental-websocket",
                            os.path.join(ROOT, "ui", "bench", "terminalMemory.mjs"), url,
                            str(p.pid), info], cwd=os.path.join(ROOT, "ui"), check=False)
            p.terminate()
            p.wait(timeout=30)
    finally:
        sshd.stdin.close()
        sshd.wait(timeout=30)


def sftp_bench():
    """Remote-file transfers against OpenSSH sftp on a private sshd (needs root). Sizes come from
    QUON_BENCH_MB, QUON_BENCH_FILES and the other variables bench_sftp.cpp lists."""
    exe = os.path.join(BUILD, "bench_sftp")
    if not os.path.exists(exe):
        log("bench_sftp is not built (cmake --build build/bench --target bench_sftp)")
        return
    # The full run takes minutes; a stuck transfer must not hang the runner, so a timer ends it.
    # sshd's own log lines go to stderr and are left out.
    p = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    watchdog = threading.Timer(3600, p.kill)
    watchdog.start()
    try:
        for line in p.stdout:
            if line.startswith("[sftp]"):
                print("  " + line[7:].rstrip(), flush=True)
        p.wait()
    finally:
        watchdog.cancel()


def page_driver(script, deadline, node_args=()):
    """Runs one of the page benchmark drivers in ui/bench against this build's backend and sshd.
    The driver keeps its own deadline and tears everything down; the timer here only catches a
    driver that hangs anyway (SIGTERM lets it clean up, SIGKILL follows)."""
    env = dict(os.environ, QUON_BIN=BIN, QUON_SSHD=os.path.join(BUILD, "quon-test-sshd"))
    p = subprocess.Popen(["node", *node_args, os.path.join(ROOT, "ui", "bench", script)], cwd=os.path.join(ROOT, "ui"),
                         env=env, stdout=subprocess.PIPE, text=True)
    term = threading.Timer(deadline, p.terminate)
    kill = threading.Timer(deadline + 60, p.kill)
    term.start()
    kill.start()
    try:
        for line in p.stdout:
            print("  " + line.rstrip(), flush=True)
        p.wait()
    finally:
        term.cancel()
        kill.cancel()


def page_terminal():
    """A remote tab of the real page in Chromium: keystroke to echo, and `cat` of a large file
    until the terminal has parsed it, against a bare ssh -tt and xterm.js alone fed by a script in
    its page (QUON_BENCH_CAT_MB, QUON_BENCH_KEYS)."""
    page_driver("pageTerminal.mjs", 1900)


def wire_terminal():
    """The backend alone, no browser: one remote session read over the WebSocket by a client that
    acknowledges every event on arrival, `cat` of a large file (QUON_BENCH_CAT_MB)."""
    page_driver("wireCat.mjs", 1900, ["--experimental-websocket"])


def page_ten_tabs():
    """Ten remote tabs of the real page in Chromium, one shown and nine hidden, each running `cat`
    of the same large file at once: every byte in every tab, and whether the page stayed
    responsive (QUON_BENCH_TABS, QUON_BENCH_TAB_MB)."""
    page_driver("pageTenTabs.mjs", 1900)


def page_transfer():
    """Upload through the picker and download through the remote browser of the real page, against
    OpenSSH sftp put and get of the same file (QUON_BENCH_MB)."""
    page_driver("pageTransfer.mjs", 3700)


def desktop_terminal():
    """The same terminal figures in the desktop window (WebKitGTK under Xvfb, through
    WebKitWebDriver): keystroke to echo and `cat` of a large file (QUON_BENCH_CAT_MB, QUON_BENCH_KEYS)."""
    page_driver("desktopTerminal.mjs", 1900)


def desktop_widget():
    """xterm.js alone in the desktop window's web view (WebKitGTK under Xvfb): the widget's own
    parse ceiling for the desktop cat figure, without backend or transport (QUON_BENCH_CAT_MB)."""
    page_driver("widgetAlone.mjs", 1900)


def chromium_input_tasks():
    """Chromium alone, no backend: when each kind of task of a page runs after a key event, and when
    an echo a worker already holds could be read in shared memory (QUON_BENCH_KEYS)."""
    page_driver("inputTasks.mjs", 600)


def chromium_ceiling():
    """Chromium alone, no backend and no ssh: how fast xterm.js takes output from a WebSocket,
    driven by Playwright and by a bare DevTools pipe (QUON_BENCH_CAT_MB)."""
    page_driver("chromiumCeiling.mjs", 900)


def main():
    only = set(sys.argv[1:])
    benches = [("page-browser", page_bench_browser), ("page-desktop", page_bench_desktop),
               ("terminal", terminal), ("sftp", sftp_bench), ("page-terminal", page_terminal),
               ("wire-terminal", wire_terminal),
               ("page-ten-tabs", page_ten_tabs),
               ("page-transfer", page_transfer), ("desktop-terminal", desktop_terminal),
               ("desktop-widget", desktop_widget), ("chromium-input-tasks", chromium_input_tasks),
               ("chromium-ceiling", chromium_ceiling)]
    for name, fn in benches:
        if only and name not in only:
            continue
        log(name)
        fn()
    return 0


if __name__ == "__main__":
    sys.exit(main())
