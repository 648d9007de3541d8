#!/usr/bin/env python3
"""The Windows program under Wine in browser mode, seen from the build machine as a browser or a
script sees it: every request of the policy's table (tests/fixtures/browser_policy_cases.json,
which the Linux server is sent too) answered as the table says, commands answered over the
WebSocket (a picker answered from a file among them), dropped files staged on disk, and a remote
tab against the real sshd: its login answered, a folder listed, files uploaded and downloaded (its
terminal client stood in for by tests/windows/ssh_standin.cpp, as Wine has no ssh.exe).

usage: browser_mode_test.py QUON_SSH_EXE REPORT_JSON

Each case prints one line, ok or FAIL with the reason; the report holds the counts.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.parse

EXE = None
# Wine's first start of a prefix, and a busy machine, can take a while.
START_LIMIT = 180
MIB = 1 << 20
STAGE_FREE = (1 << 30) + 10 * MIB


class Program:
    """quon-ssh.exe --serve under Wine, with the address it prints."""

    def __init__(self, extra_args, env):
        self.proc = subprocess.Popen(["wine", EXE, "--serve", "--port", "0", *extra_args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env,
                                     cwd=os.path.dirname(EXE))
        self.url = None
        found = threading.Event()
        self.err_lines = []

        def read_out():
            for line in self.proc.stdout:
                if line.startswith("http://") and not found.is_set():
                    self.url = line.strip()
                    found.set()
            found.set()

        def read_err():
            for line in self.proc.stderr:
                self.err_lines.append(line)

        threading.Thread(target=read_out, daemon=True).start()
        threading.Thread(target=read_err, daemon=True).start()
        found.wait(START_LIMIT)
        if not self.url:
            self.stop()
            raise RuntimeError("no address printed; stderr: " + "".join(self.err_lines))
        rest = self.url.split("://", 1)[1]
        self.port = int(rest.split("/", 1)[0].split(":")[1])
        self.token = self.url.split("token=", 1)[1]

    def interrupt(self):
        """Ctrl+C, which Wine hands the console program: it ends the way a user ends it."""
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(START_LIMIT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def http_request(port, raw):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(raw.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            if _ and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(body) >= length:
                    break
    status = int(data.split(b" ", 2)[1])
    return status, data


def answer_body(data):
    return data.partition(b"\r\n\r\n")[2]


def request_key(token):
    """What the page sends in place of the token."""
    return hmac.new(token.encode(), b"quon-ssh request key", "sha256").hexdigest()


def stage(port, credential, batch, rel, data, extra=""):
    """POST /stage as the page sends a dropped file: its bytes, the tab's key in a header."""
    query = urllib.parse.urlencode({"batch": batch, "path": rel})
    head = (f"POST /stage?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"X-Quon-Token: {credential}\r\nContent-Length: {len(data)}\r\n"
            f"Connection: close\r\n{extra}\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head.encode() + data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1]), reply


def host_path(windows_path):
    """A path the program gave, as a path on the build machine (Wine's drives are links in the
    prefix's dosdevices folder)."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    drive, rest = windows_path[:2].lower(), windows_path[2:]
    return os.path.join(prefix, "dosdevices", drive) + rest.replace("\\", "/")


def get(port, path, host=None, extra=""):
    host = host or f"127.0.0.1:{port}"
    return http_request(port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{extra}\r\n")


POLICY_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fixtures",
                            "browser_policy_cases.json")
WRONG_TOKEN = "0" * 64
NONCE = "0123456789abcdef0123456789abcdef"


def fill(text, program):
    """A row's text with its placeholders filled in (see the table's "about")."""
    names = {"{port}": str(program.port), "{other_port}": str(program.port + 1),
             "{token}": program.token, "{key}": request_key(program.token),
             "{wrong}": WRONG_TOKEN, "{wrong_key}": request_key(WRONG_TOKEN), "{nonce}": NONCE}
    for name, value in names.items():
        text = text.replace(name, value)
    return re.sub(r"\{(.)\*(\d+)\}", lambda m: m.group(1) * int(m.group(2)), text)


def policy_cases(program):
    """The table's rows as Windows expects them: (row, request bytes)."""
    with open(POLICY_CASES, encoding="utf-8") as f:
        table = json.load(f)
    out = []
    for row in table["cases"]:
        if "windows" in row:
            row = {k: v for k, v in row.items() if k != "route"} | row["windows"]
        row = {k: fill(v, program) if isinstance(v, str) else v for k, v in row.items()}
        row.setdefault("route", "refuse")
        headers = []
        host = row.get("host", "127.0.0.1:{port}")
        if host is not None:
            headers.append(("Host", fill(host, program)))
        headers += [(n, fill(v, program)) for n, v in row.get("headers", [])]
        if row.get("websocket"):
            headers += [("Upgrade", "websocket"), ("Connection", "Upgrade"),
                        ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                        ("Sec-WebSocket-Version", "13")]
        if not any(n.lower() == "connection" for n, _ in headers):
            headers.append(("Connection", "close"))
        # Only an admitted file's body is sent: a refusal must come without it.
        body = b"x" * row["size"] if row["route"] == "stage" else b""
        raw = f"{row.get('method', 'GET')} {row['target']} HTTP/1.1\r\n"
        raw += "".join(f"{n}: {v}\r\n" for n, v in headers) + "\r\n"
        out.append((row, raw.encode() + body))
    return out


def exchange(port, row, raw):
    """One request on a connection of its own: the answer's status, head (lower case) and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        try:
            s.sendall(raw)
        except OSError:
            pass  # an early answer may have shut the connection: read it
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError(f"no answer; read {data!r}")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        head = head.lower()
        status = int(head.split(b" ", 2)[1])
        length = re.search(rb"\r\ncontent-length: *(\d+)", head)
        length = int(length.group(1)) if length else 0
        if row.get("method") == "HEAD" or status == 101:
            length = 0
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    return status, head, rest[:length]


class WebSocket:
    """Just enough of RFC 6455 for text frames and the binary frames of terminal output, with every
    header under the test's control."""

    def __init__(self, port, path, origin=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.events = []
        self.binary_outputs = 0  # output frames that came as binary messages
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        if origin:
            req += f"Origin: {origin}\r\n"
        self.sock.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.rest = data.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1]) if head else 0
        if self.status == 101:
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            assert accept.encode() in head, head

    def _read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("socket closed")
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def send(self, obj):
        self.send_text(json.dumps(obj))

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def recv(self):
        b0, b1 = self._read(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._read(8))[0]
        data = self._read(n)
        if b0 & 0x0F == 2:
            return self._output_event(data)
        assert b0 & 0x0F == 1, f"opcode {b0 & 0x0F}"
        return json.loads(data)

    def _output_event(self, data):
        """Terminal output as a binary frame, read as the "ssh-output" event it stands for."""
        kind, n = data[0], data[1]
        payload = {"sessionId": data[2:2 + n].decode()}
        rest = data[2 + n:]
        assert kind in (1, 2), f"output frame kind {kind}"
        if kind == 2:
            payload["position"] = struct.unpack(">Q", rest[:8])[0]
            rest = rest[8:]
        payload["data"] = rest.decode("utf-8")
        self.binary_outputs += 1
        return {"event": "ssh-output", "payload": payload}

    def call(self, id_, cmd, args=None):
        """Sends a command and returns its answer; events met meanwhile are kept in `events`."""
        self.send({"id": id_, "cmd": cmd, "args": args or {}})
        while True:
            frame = self.recv()
            if frame.get("id") == id_:
                return frame
            if "event" in frame:
                self.events.append(frame)

    def wait_events(self, done, what):
        """Reads events until `done(events)` holds; the socket's own timeout bounds each read."""
        while not done(self.events):
            try:
                frame = self.recv()
            except (socket.timeout, EOFError) as e:
                raise AssertionError(f"no {what}: {e}; events: {self.events[-5:]}") from e
            if "event" in frame:
                self.events.append(frame)

    def close(self):
        self.sock.close()


class BrowserModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.answers = os.path.join(cls.tmp.name, "answers.json")
        with open(cls.answers, "w") as f:
            json.dump([{"dialog": "files", "paths": ["C:\\a.txt", "C:\\数据\\b.txt"]}], f)
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.pop("DISPLAY", None)
        cls.env = env
        # Staging counts 10 MiB above its reserve as free (a nearly full disk).
        env["QUON_STAGE_FREE_BYTES"] = str(STAGE_FREE)
        # Wine's drive Z: is the build machine's root.
        cls.program = Program(["--dialog-answers", "Z:" + cls.answers.replace("/", "\\")], env)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.tmp.cleanup()

    def test_every_row_of_the_policy_table_is_answered_as_it_says(self):
        p = self.program.port
        for row, raw in policy_cases(self.program):
            with self.subTest(row["name"]):
                status, head, body = exchange(p, row, raw)
                self.assertEqual(status, row["status"])
                if row["route"] == "asset":
                    self.assertIn(b"\r\ncontent-type: text/html", head)
                    for line in (b"referrer-policy: no-referrer", b"x-content-type-options: nosniff",
                                 b"x-frame-options: deny", b"cache-control: no-store"):
                        self.assertIn(b"\r\n" + line, head)
                if row["route"] == "stage" and status == 200:
                    root = json.loads(body)["root"]
                    self.assertTrue(root.endswith("\\" + row["batch"]), root)
                    with open(os.path.join(host_path(root), row["relative"]), "rb") as f:
                        self.assertEqual(f.read(), b"x" * row["size"])
        # Nothing refused left a file behind: the name the refused rows gave is still free.
        self.assertEqual(stage(p, request_key(self.program.token), "b-1", "f", b"12345")[0], 200)

    def test_head_announces_the_length_a_get_sends_and_sends_nothing(self):
        p = self.program.port
        status, data = get(p, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<!doctype html>", data.lower())
        status, head = http_request(p, f"HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n"
                                       f"Connection: close\r\n\r\n")
        self.assertEqual(status, 200)
        self.assertIn(f"content-length: {len(answer_body(data))}\r\n".encode(), head.lower())
        self.assertEqual(answer_body(head), b"")

    def test_the_page_proves_the_token_first_and_its_commands_are_answered(self):
        p, token = self.program.port, self.program.token
        # What the page sends in place of the token, and the proof it expects back.
        request_key = hmac.new(token.encode(), b"quon-ssh request key", "sha256").hexdigest()
        nonce = os.urandom(16).hex()
        ws = WebSocket(p, f"/ipc?token={request_key}&nonce={nonce}&page=pg-1",
                       f"http://127.0.0.1:{p}")
        self.assertEqual(ws.status, 101)
        proof = hmac.new(token.encode(), ("quon-ssh backend proof:" + nonce).encode(),
                         "sha256").hexdigest()
        self.assertEqual(ws.recv(), {"hello": {"proof": proof}})
        answer = ws.call(1, "get_server_list")
        self.assertTrue(answer["ok"], answer)
        self.assertIsInstance(answer["result"], list)
        answer = ws.call(2, "no_such_command")
        self.assertFalse(answer["ok"])
        # The picker's answer comes from the file named on the command line.
        answer = ws.call(3, "pick_upload_files")
        self.assertEqual(answer, {"id": 3, "ok": True, "result": ["C:\\a.txt", "C:\\数据\\b.txt"]})
        ws.close()

    def test_a_page_back_on_a_new_socket_hears_the_answers_the_old_one_may_have_lost(self):
        first = page_socket(self.program, "pg-resume")
        listed = first.call(1, "get_server_list")
        self.assertTrue(listed["ok"], listed)
        first.close()
        second = page_socket(self.program, "pg-resume")
        # 2 never reached the backend.
        second.send({"resume": [1, 2]})
        self.assertEqual(second.recv(), [listed, {"lost": [2]}])
        second.close()

    def test_dropped_files_are_staged_on_disk_and_go_with_their_batch(self):
        p, key = self.program.port, request_key(self.program.token)
        batch = "b-" + os.urandom(6).hex()
        files = [
            # Larger than one piece the server writes at a time.
            ("资料/报告 一.bin", os.urandom(300_000)),
            ("资料/子目录/空.txt", b""),
            ("说明.md", "你好\n".encode()),
        ]
        roots = set()
        for rel, data in files:
            with self.subTest(rel):
                status, reply = stage(p, key, batch, rel, data)
                self.assertEqual(status, 200, reply)
                self.assertIn(b"application/json", reply.lower())
                root = json.loads(answer_body(reply))["root"]
                roots.add(root)
                with open(os.path.join(host_path(root), rel), "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertEqual(len(roots), 1, roots)
        root = roots.pop()
        self.assertTrue(root.endswith("\\" + batch), root)
        launch = os.path.dirname(host_path(root))
        self.assertEqual(os.path.basename(os.path.dirname(launch)), "staging")
        # The page hands the staged items on by path, as "<root>/<top-level name>": the folder
        # expands to its files with their Chinese names intact.
        ws = WebSocket(p, f"/ipc?token={key}")
        self.assertEqual(ws.status, 101)
        answer = ws.call(1, "expand_upload_sources", {"paths": [root + "/资料", root + "/说明.md"]})
        ws.close()
        self.assertTrue(answer["ok"], answer)
        self.assertEqual([s["relativePath"] for s in answer["result"]],
                         ["资料/子目录/空.txt", "资料/报告 一.bin", "说明.md"])
        for source, (_, data) in zip(answer["result"], [files[1], files[0], files[2]]):
            with open(host_path(source["localPath"]), "rb") as f:
                self.assertEqual(f.read(), data)
        # A second file of the same name does not replace the first.
        status, _ = stage(p, key, batch, files[2][0], b"other")
        self.assertEqual(status, 409)
        with open(os.path.join(host_path(root), files[2][0]), "rb") as f:
            self.assertEqual(f.read(), files[2][1])
        # The page removes a batch once its upload has ended.
        status, _ = http_request(p, f"DELETE /stage?batch={batch} HTTP/1.1\r\n"
                                    f"Host: 127.0.0.1:{p}\r\nX-Quon-Token: {key}\r\n"
                                    f"Connection: close\r\n\r\n")
        self.assertEqual(status, 204)
        self.assertFalse(os.path.exists(host_path(root)))
        self.assertTrue(os.path.isdir(launch))

    def test_a_file_cut_off_on_its_way_is_not_left_half_written(self):
        p, key = self.program.port, request_key(self.program.token)
        batch = "c-" + os.urandom(6).hex()
        status, reply = stage(p, key, batch, "whole.txt", b"whole")
        self.assertEqual(status, 200, reply)
        folder = host_path(json.loads(answer_body(reply))["root"])
        with socket.create_connection(("127.0.0.1", p), timeout=60) as s:
            s.sendall((f"POST /stage?batch={batch}&path=cut.bin HTTP/1.1\r\n"
                       f"Host: 127.0.0.1:{p}\r\nX-Quon-Token: {key}\r\n"
                       f"Content-Length: 1000000\r\n\r\n").encode() + b"x" * 100_000)
            # The file exists once the server has begun writing it.
            deadline = time.monotonic() + START_LIMIT
            while not os.path.exists(os.path.join(folder, "cut.bin")):
                self.assertLess(time.monotonic(), deadline, "the cut file never appeared")
                time.sleep(0.05)
        deadline = time.monotonic() + START_LIMIT
        while os.path.exists(os.path.join(folder, "cut.bin")):
            self.assertLess(time.monotonic(), deadline, "the cut file was left behind")
            time.sleep(0.05)
        # Its name is free again for a complete send.
        self.assertEqual(stage(p, key, batch, "cut.bin", b"complete")[0], 200)
        with open(os.path.join(folder, "cut.bin"), "rb") as f:
            self.assertEqual(f.read(), b"complete")

    def test_uploads_in_flight_together_stay_within_the_staging_space(self):
        p, key = self.program.port, request_key(self.program.token)
        batch = "s-" + os.urandom(6).hex()

        def announce(rel, length):
            return (f"POST /stage?batch={batch}&path={rel} HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n"
                    f"X-Quon-Token: {key}\r\nContent-Length: {length}\r\n"
                    f"Connection: close\r\n\r\n").encode()

        status, reply = stage(p, key, batch, "where.txt", b"here")
        self.assertEqual(status, 200, reply)
        folder = host_path(json.loads(answer_body(reply))["root"])
        with socket.create_connection(("127.0.0.1", p), timeout=60) as first:
            first.sendall(announce("first.bin", 6 * MIB) + b"x" * 1024)
            # It holds its 6 of the 10 MiB from before its body: the second does not fit beside it.
            deadline = time.monotonic() + START_LIMIT
            while not os.path.exists(os.path.join(folder, "first.bin")):
                self.assertLess(time.monotonic(), deadline, "the first file never appeared")
                time.sleep(0.05)
            self.assertEqual(http_request(p, announce("second.bin", 6 * MIB).decode())[0], 413)
            first.sendall(b"y" * (6 * MIB - 1024))
            reply = b""
            while chunk := first.recv(65536):
                reply += chunk
            self.assertEqual(int(reply.split(b" ", 2)[1]), 200, reply)
        # Its request has ended, and with it its hold.
        self.assertEqual(stage(p, key, batch, "third.bin", b"z" * (6 * MIB))[0], 200)

    def test_a_frame_nested_too_deep_is_refused_and_the_socket_goes_on(self):
        ws = page_socket(self.program, "pg-deep")
        deep = "[" * 100000 + "]" * 100000
        ws.send_text('{"ack":{"s":%s}}' % deep)
        ws.send_text('{"id":1,"cmd":"get_server_list","args":%s}' % deep)
        answer = ws.recv()
        self.assertEqual(answer, {"id": 1, "ok": False,
                                  "error": "malformed call: nested deeper than 64 levels"})
        # Brackets inside a string are text.
        answer = ws.call(2, "get_server_list", {"note": "[{" * 100000})
        self.assertTrue(answer["ok"], answer)
        ws.close()

    def test_a_launch_removes_ended_launches_folders_but_not_a_running_ones_and_its_own_at_exit(self):
        key = request_key(self.program.token)
        status, reply = stage(self.program.port, key, "first", "a.txt", b"first")
        self.assertEqual(status, 200, reply)
        running = os.path.dirname(host_path(json.loads(answer_body(reply))["root"]))
        staging = os.path.dirname(running)
        # Left by launches that did not end cleanly: one never took its lock, one held it.
        stale = [os.path.join(staging, "launch-gone" + os.urandom(4).hex()) for _ in range(2)]
        for folder in stale:
            os.makedirs(os.path.join(folder, "b", "sub"))
            with open(os.path.join(folder, "b", "sub", "f.txt"), "w") as f:
                f.write("left over")
        open(os.path.join(stale[1], ".lock"), "w").close()
        try:
            second = Program([], self.env)
        except Exception:
            for folder in stale:
                shutil.rmtree(folder, ignore_errors=True)
            raise
        try:
            for folder in stale:
                self.assertFalse(os.path.exists(folder), folder)
            # The running launch holds its lock: its folder and files stay.
            with open(os.path.join(running, "first", "a.txt"), "rb") as f:
                self.assertEqual(f.read(), b"first")
            status, reply = stage(second.port, request_key(second.token), "second", "b.txt", b"x")
            self.assertEqual(status, 200, reply)
            own = os.path.dirname(host_path(json.loads(answer_body(reply))["root"]))
            self.assertNotEqual(own, running)
            self.assertTrue(os.path.isfile(os.path.join(own, "second", "b.txt")))
            self.assertEqual(second.interrupt(), 0, "".join(second.err_lines))
            self.assertFalse(os.path.exists(own))
            self.assertTrue(os.path.isdir(running))
        finally:
            second.stop()



def page_socket(program, page):
    """The page's WebSocket, past the proof frame."""
    p = program.port
    ws = WebSocket(p, f"/ipc?token={request_key(program.token)}&nonce={os.urandom(16).hex()}&page={page}",
                   f"http://127.0.0.1:{p}")
    assert ws.status == 101, ws.status
    assert "hello" in ws.recv()
    return ws


def windows_path(path):
    """A path of the build machine as Wine's drive Z: shows it."""
    return "Z:" + path.replace("/", "\\")


class RemoteTabTest(unittest.TestCase):
    """A remote tab of the program against the real sshd that tests/run_all.py starts."""

    @classmethod
    def setUpClass(cls):
        cls.server = {k: os.environ.get(f"QUON_TEST_SSHD_{k.upper()}") for k in ("port", "user", "password")}
        cls.remote = os.environ.get("QUON_TEST_REMOTE_DIR")
        if not all(cls.server.values()) or not cls.remote:
            raise unittest.SkipTest("no test sshd (QUON_TEST_SSHD_* unset)")
        cls.tmp = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.pop("DISPLAY", None)
        # The stand-in is found on the search path as ssh.exe would be, and knows the password
        # the login must type.
        env["WINEPATH"] = windows_path(os.path.join(os.path.dirname(EXE), "standin"))
        env["QUON_STANDIN_PASSWORD"] = cls.server["password"]
        # A page that goes away for good is given up half a second after its socket closed.
        env["QUON_PAGE_GRACE_MS"] = "500"
        cls.program = Program([], env)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.tmp.cleanup()

    def statuses(self, ws, sid):
        return [e["payload"]["status"] for e in ws.events
                if e["event"] == "ssh-status" and e["payload"].get("sessionId") == sid]

    def output(self, ws, sid):
        return "".join(e["payload"]["data"] for e in ws.events
                       if e["event"] == "ssh-output" and e["payload"].get("sessionId") == sid)

    def connect(self, ws):
        """Opens a remote tab on `ws` and answers its session id once its prompt is there."""
        user, password = self.server["user"], self.server["password"]
        port = int(self.server["port"])
        # The host key first, as the page asks the person: the file side reaches only a host
        # whose key was accepted.
        probe = ws.call(101, "ssh_host_key_probe", {"host": "127.0.0.1", "port": port})
        self.assertTrue(probe["ok"], probe)
        key = probe["result"]
        self.assertNotEqual(key["state"], "changed", key)
        if key["state"] == "unknown":
            accepted = ws.call(102, "ssh_host_key_accept", {
                "host": "127.0.0.1", "port": port, "keyType": key["keyType"], "key": key["key"],
                "fingerprint": key["fingerprint"]})
            self.assertTrue(accepted["ok"], accepted)
        answer = ws.call(1, "ssh_connect", {"serverId": "srv-w", "host": "127.0.0.1",
                                            "port": int(self.server["port"]), "username": user,
                                            "password": password})
        self.assertTrue(answer["ok"], answer)
        sid = answer["result"]["sessionId"]
        # The login: the client's password prompt answered once, with the password, unseen.
        ws.wait_events(lambda _: "connected" in self.statuses(ws, sid), "connected status")
        ws.wait_events(lambda _: "standin$" in self.output(ws, sid), "prompt after the login")
        return sid

    def test_a_remote_tab_logs_in_lists_uploads_and_downloads_with_the_real_sshd(self):
        ws = page_socket(self.program, "pg-remote")
        user, password = self.server["user"], self.server["password"]
        sid = self.connect(ws)
        self.assertIn("standin-login-ok", self.output(ws, sid))
        self.assertNotIn(password, self.output(ws, sid))
        # Terminal output comes as binary messages, which the page decodes without JSON.
        self.assertGreater(ws.binary_outputs, 0)

        # A folder of the server, listed with names in Chinese.
        listed_name = "远端 文件.txt"
        with open(os.path.join(self.remote, listed_name), "w") as f:
            f.write("seen\n")
        answer = ws.call(2, "ssh_list_remote_dir", {"sessionId": sid, "remoteDir": self.remote})
        self.assertTrue(answer["ok"], answer)
        self.assertIn(listed_name, json.dumps(answer["result"], ensure_ascii=False))

        # An upload from a Windows path with a Chinese name, byte for byte.
        data = os.urandom(700_000)
        local = os.path.join(self.tmp.name, "本地 上传.bin")
        with open(local, "wb") as f:
            f.write(data)
        answer = ws.call(3, "ssh_upload_file", {"sessionId": sid, "transferId": "up-w",
                                                 "localPath": windows_path(local),
                                                 "remoteDir": self.remote, "remoteName": "上传.bin"})
        self.assertTrue(answer["ok"], answer)
        with open(os.path.join(self.remote, "上传.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

        # A download: the server's archive unpacked into a Windows folder, both archives gone.
        archive = os.path.join(self.remote, ".quon-download-w.tar.gz")
        packed = os.path.join(self.tmp.name, "内容.txt")
        with open(packed, "w") as f:
            f.write("下载的内容\n")
        with tarfile.open(archive, "w:gz") as t:
            t.add(packed, arcname="资料/内容.txt")
        subprocess.run(["chown", f"{user}:", archive], check=False)
        into = os.path.join(self.tmp.name, "下载到")
        answer = ws.call(4, "ssh_download_archive", {"sessionId": sid, "transferId": "dl-w",
                                                      "remotePath": archive,
                                                      "localDir": windows_path(into),
                                                      "sourceName": "资料"})
        self.assertTrue(answer["ok"], answer)
        with open(os.path.join(into, "资料", "内容.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "下载的内容\n")
        self.assertFalse(os.path.exists(archive), "the server's archive stayed")
        self.assertEqual(sorted(os.listdir(into)), ["资料"])

        # Closing the tab ends its client.
        answer = ws.call(5, "ssh_close", {"sessionId": sid})
        self.assertTrue(answer["ok"], answer)
        ws.wait_events(lambda _: "disconnected" in self.statuses(ws, sid), "disconnected status")
        ws.close()

    def test_a_page_gone_for_good_has_its_terminal_closed_and_its_upload_stopped(self):
        ws = page_socket(self.program, "pg-gone")
        sid = self.connect(ws)
        # Large, yet nothing on the disk; still on its way when the page's grace runs out.
        local = os.path.join(self.tmp.name, "gone.bin")
        with open(local, "wb") as f:
            f.truncate(1 << 30)
        remote = os.path.join(self.remote, "gone.bin")
        ws.send({"id": 2, "cmd": "ssh_upload_file",
                 "args": {"sessionId": sid, "transferId": "up-gone", "localPath": windows_path(local),
                          "remoteDir": self.remote, "remoteName": "gone.bin"}})
        ws.wait_events(lambda events: any(e["event"] == "ssh-upload-progress"
                                          and e["payload"].get("status") == "progress"
                                          for e in events), "upload progress")
        # The terminal's statuses reach every page: another one sees the gone page's end.
        watch = page_socket(self.program, "pg-watch")
        ws.close()
        watch.wait_events(lambda _: "disconnected" in self.statuses(watch, sid), "the terminal closed")
        # Stopped at its next chunk, the upload removes its file; left running, it would end whole.
        deadline = time.monotonic() + 120
        while os.path.exists(remote) and os.path.getsize(remote) < 1 << 30 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(remote), "the upload of the gone page went on")
        watch.close()


def main():
    global EXE
    EXE, report = sys.argv[1], sys.argv[2]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c)
                               for c in (BrowserModeTest, RemoteTabTest))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    failed = len(result.failures) + len(result.errors)
    with open(report, "w") as f:
        json.dump({"passed": result.testsRun - failed - len(result.skipped), "failed": failed,
                   "skipped": len(result.skipped)}, f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
