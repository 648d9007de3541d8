#!/usr/bin/env python3
"""Builds the Debian package from the release build and checks it the way Debian would, then
installs it into a throw-away root and runs what it installed.

usage: check_package.py RELEASE_BINARY REPORT_JSON

Each check prints one line, ok or FAIL with the reason; the report holds the counts.
"""
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP_ID = "com.local.quon-ssh"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
FONT = "fonts-wqy-microhei"

results = []


def check(name):
    def wrap(fn):
        def run(*a):
            try:
                fn(*a)
            except AssertionError as e:
                results.append((name, False, str(e)))
                print(f"[package] FAIL {name}: {e}", flush=True)
                return False
            results.append((name, True, ""))
            print(f"[package] ok   {name}", flush=True)
            return True
        return run
    return wrap


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Deb:
    """The package under test, unpacked once for the file checks."""

    def __init__(self, path, version):
        self.path = path
        self.version = version
        self.tree = tempfile.mkdtemp(prefix="quon-deb-")
        r = sh(["dpkg-deb", "-R", path, self.tree])
        assert r.returncode == 0, r.stderr
        self.listing = sh(["dpkg-deb", "-c", path]).stdout.splitlines()
        self.control = sh(["dpkg-deb", "-f", path]).stdout

    def file(self, rel):
        return os.path.join(self.tree, rel.lstrip("/"))

    def field(self, name):
        m = re.search(rf"^{name}: (.*(?:\n .*)*)", self.control, re.M)
        return m.group(1) if m else None


def build(binary):
    r = sh([binary, "--version"])
    assert r.returncode == 0, f"--version exited {r.returncode}"
    version = r.stdout.strip().removeprefix("quon-ssh ")
    r = sh([os.path.join(ROOT, "packaging", "build_deb.sh"), binary, os.path.join(ROOT, "build")])
    assert r.returncode == 0, f"build_deb.sh failed:\n{r.stdout}{r.stderr}"
    path = r.stdout.strip().splitlines()[-1]
    arch = sh(["dpkg", "--print-architecture"]).stdout.strip()
    assert os.path.basename(path) == f"quon-ssh_{version}_{arch}.deb", path
    return Deb(path, version)


@check("lintian reports no errors")
def lintian(deb):
    r = sh(["lintian", "--info", "--fail-on", "error", "--no-tag-display-limit", deb.path])
    tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIPX]: ", l)]
    for t in tags:
        print(f"[package]      lintian {t}", flush=True)
    errors = [t for t in tags if t.startswith("E: ")]
    assert not errors and r.returncode == 0, f"{len(errors)} errors (exit {r.returncode})"


@check("control: Depends from dpkg-shlibdeps, with openssh-client and a CJK font")
def control(deb):
    assert deb.field("Package") == "quon-ssh"
    assert deb.field("Version") == deb.version, deb.field("Version")
    depends = [d.strip() for d in (deb.field("Depends") or "").split(",")]
    names = {re.split(r"[ (]", d)[0] for d in depends}
    # Libraries the binary links, as dpkg-shlibdeps names them (zlib for the static libssh2).
    for lib in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libarchive13",
                "libssl3", "zlib1g"):
        assert lib in names, f"{lib} missing from Depends: {depends}"
    # libssh2 is linked in statically (Debian 13's 1.11.1): Debian 12's libssh2-1 is never used.
    assert "libssh2-1" not in names, f"the binary links the system's libssh2: {depends}"
    assert "openssh-client" in names, depends
    assert any(d.startswith(FONT) for d in depends), depends
    assert int(deb.field("Installed-Size")) > 1000, deb.field("Installed-Size")


@check("file list: binary, launcher entry, icons, metainfo, man page, copyright, changelog,"
       " lintian override")
def file_list(deb):
    want = {
        "./usr/bin/quon-ssh": "-rwxr-xr-x",
        f"./usr/share/applications/{APP_ID}.desktop": "-rw-r--r--",
        f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": "-rw-r--r--",
        f"./usr/share/metainfo/{APP_ID}.metainfo.xml": "-rw-r--r--",
        "./usr/share/man/man1/quon-ssh.1.gz": "-rw-r--r--",
        "./usr/share/doc/quon-ssh/copyright": "-rw-r--r--",
        "./usr/share/doc/quon-ssh/changelog.gz": "-rw-r--r--",
        "./usr/share/lintian/overrides/quon-ssh": "-rw-r--r--",
    }
    for s in ICON_SIZES:
        want[f"./usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png"] = "-rw-r--r--"
    seen = {}
    for line in deb.listing:
        parts = line.split()
        mode, owner, path = parts[0], parts[1], parts[5]
        assert owner == "root/root", f"{path} owned by {owner}"
        if mode.startswith("d"):
            assert mode == "drwxr-xr-x", f"{path} is {mode}"
        seen[path] = mode
    for path, mode in want.items():
        assert path in seen, f"{path} is not in the package"
        assert seen[path] == mode, f"{path} is {seen[path]}, want {mode}"
    # Nothing stray: every file is one we meant to ship.
    stray = [p for p, m in seen.items() if not m.startswith("d") and p not in want]
    assert not stray, f"unexpected files: {stray}"


@check("icons: PNGs of each size rendered from the SVG")
def icons(deb):
    for s in ICON_SIZES:
        with open(deb.file(f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png"), "rb") as f:
            head = f.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{s}: not a PNG"
        w, h = struct.unpack(">II", head[16:24])
        assert (w, h) == (s, s), f"{s}x{s} icon is {w}x{h}"


@check("launcher entry: desktop-file-validate passes, named and placed as asked")
def desktop_entry(deb):
    path = deb.file(f"/usr/share/applications/{APP_ID}.desktop")
    r = sh(["desktop-file-validate", path])
    assert r.returncode == 0, r.stdout + r.stderr
    if r.stdout.strip():
        print(f"[package]      desktop-file-validate: {r.stdout.strip()}", flush=True)
    entry = dict(l.split("=", 1) for l in open(path, encoding="utf-8").read().splitlines()
                 if "=" in l)
    assert entry["Name"] == "Quon SSH", entry["Name"]
    assert entry["Exec"].split()[0] == "quon-ssh", entry["Exec"]
    assert entry["Icon"] == APP_ID, entry["Icon"]
    assert entry["StartupWMClass"] == APP_ID, entry.get("StartupWMClass")
    assert entry["Categories"] == "Network;RemoteAccess;TerminalEmulator;", entry["Categories"]
    assert entry.get("Comment"), "no English comment"
    assert re.search(r"[\u4e00-\u9fff]", entry.get("Comment[zh_CN]", "")), "no Chinese comment"


@check("metainfo: appstreamcli validate passes, for this id and version")
def metainfo(deb):
    path = deb.file(f"/usr/share/metainfo/{APP_ID}.metainfo.xml")
    r = sh(["appstreamcli", "validate", "--no-net", "--no-color", path])
    assert r.returncode == 0, r.stdout + r.stderr
    text = open(path, encoding="utf-8").read()
    assert f"<id>{APP_ID}</id>" in text
    assert f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>' in text
    assert f'<release version="{deb.version}"' in text, "release entry is not this version"


@check("copyright: DEP-5, libssh2 and every run-time npm package of the lock file with its licence")
def copyright_file(deb):
    text = open(deb.file("/usr/share/doc/quon-ssh/copyright"), encoding="utf-8").read()
    paras = [p for p in text.split("\n\n") if p.strip()]
    assert paras[0].startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"), paras[0]
    files = {}
    standalone = set()
    for p in paras[1:]:
        fields = dict(re.findall(r"^(\w[\w-]*): ?(.*)$", p, re.M))
        if "Files" in fields:
            assert fields.get("Copyright"), f"no Copyright in {fields['Files']}"
            assert fields.get("License"), f"no License in {fields['Files']}"
            files[fields["Files"]] = fields["License"]
        elif "License" in fields:
            assert "\n " in p, f"licence {fields['License']} has no text"
            standalone.add(fields["License"])
    lock = json.load(open(os.path.join(ROOT, "ui", "package-lock.json")))
    runtime = [k for k, v in lock["packages"].items()
               if k and not v.get("dev") and not v.get("devOptional")]
    assert runtime, "the lock file has no run-time packages"
    for k in runtime:
        assert f"ui/{k}/*" in files, f"{k} is not in the copyright file"
    # The statically linked libssh2, with the licence of its Debian source package.
    assert files.get("libssh2/*") == "BSD-3-clause", f"libssh2/*: {files.get('libssh2/*')}"
    assert "libssh2 1.11" in text, "the copyright file does not name libssh2's version"
    # No development-only package is claimed to be in the page (the bundle helpers aside).
    dev_listed = [f for f in files if f.startswith("ui/node_modules/")
                  and f[3:-2] not in runtime
                  and f not in ("ui/node_modules/vite/*", "ui/node_modules/@vitejs/plugin-vue/*")]
    assert not dev_listed, f"development packages listed: {dev_listed}"
    for f, lic in files.items():
        assert lic in standalone, f"{f}: licence {lic} has no text paragraph"


@check("changelog: the version's entry, compressed as Debian wants")
def changelog(deb):
    with gzip.open(deb.file("/usr/share/doc/quon-ssh/changelog.gz"), "rt") as f:
        first = f.readline()
    assert first.startswith(f"quon-ssh ({deb.version}) "), first


@check("manual page names every option --help names")
def manual(deb):
    with gzip.open(deb.file("/usr/share/man/man1/quon-ssh.1.gz"), "rt") as f:
        page = f.read().replace("\\-", "-")
    help_text = sh([deb.file("/usr/bin/quon-ssh"), "--help"]).stdout
    options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", help_text))
    assert "--serve" in options, help_text
    missing = sorted(o for o in options if o not in page)
    assert not missing, f"the manual page does not name {missing}"


def readme_usage():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    return [l for l in text.splitlines() if l.startswith("usage: quon-ssh")]


@check("installs with dpkg into a throw-away root; the binary answers --version and --help")
def install(deb):
    root = tempfile.mkdtemp(prefix="quon-root-")
    try:
        admin = os.path.join(root, "var", "lib", "dpkg")
        for d in ("updates", "info", "triggers"):
            os.makedirs(os.path.join(admin, d))
        open(os.path.join(admin, "status"), "w").close()
        open(os.path.join(admin, "available"), "w").close()
        # The root holds no other package, so its dependencies cannot be met there; the binary
        # runs against this machine's libraries instead.
        r = sh(["dpkg", f"--root={root}", "--force-depends", "--force-not-root", "--log=/dev/null",
                "-i", deb.path])
        assert r.returncode == 0, r.stdout + r.stderr
        r = sh(["dpkg", f"--root={root}", "-L", "quon-ssh"])
        assert r.returncode == 0 and "/usr/bin/quon-ssh" in r.stdout.split(), r.stdout + r.stderr
        binary = os.path.join(root, "usr", "bin", "quon-ssh")
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        r = sh([binary, "--version"], env=env, timeout=60)
        assert r.returncode == 0, f"--version exited {r.returncode}: {r.stderr}"
        assert r.stdout == f"quon-ssh {deb.version}\n", repr(r.stdout)
        r = sh([binary, "--help"], env=env, timeout=60)
        assert r.returncode == 0, f"--help exited {r.returncode}: {r.stderr}"
        for opt in ("--open-local-dir", "--cwd", "--serve", "--port", "--dialog-answers",
                    "--automation", "--version"):
            assert opt in r.stdout, f"--help does not name {opt}"
        usage = [l for l in r.stdout.splitlines() if l.startswith("usage: quon-ssh")]
        assert usage and usage == readme_usage(), f"README {readme_usage()} vs --help {usage}"
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary, report = sys.argv[1], sys.argv[2]
    deb = None
    try:
        if not os.access(binary, os.X_OK):
            raise AssertionError(f"no release build at {binary} (./dev build)")
        deb = build(binary)
        results.append(("builds quon-ssh_<version>_<arch>.deb from the release build", True, ""))
        print(f"[package] ok   built {os.path.relpath(deb.path, ROOT)}", flush=True)
    except AssertionError as e:
        results.append(("builds quon-ssh_<version>_<arch>.deb from the release build", False, str(e)))
        print(f"[package] FAIL build: {e}", flush=True)
    if deb:
        for c in (lintian, control, file_list, icons, desktop_entry, metainfo, copyright_file,
                  changelog, manual, install):
            c(deb)
        shutil.rmtree(deb.tree, ignore_errors=True)
    passed = sum(1 for _, ok, _ in results if ok)
    failed = len(results) - passed
    with open(report, "w") as f:
        json.dump({"passed": passed, "failed": failed,
                   "cases": [{"name": n, "ok": ok, "detail": d} for n, ok, d in results]}, f,
                  indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
