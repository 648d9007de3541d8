#!/usr/bin/env python3
"""The Windows program under Wine in browser mode, seen from the build machine as a browser or a
script sees it: the page served on 127.0.0.1, the token and Host/Origin rules, and commands
answered over the WebSocket (a picker answered from a file among them).

usage: browser_mode_test.py QUON_SSH_EXE REPORT_JSON

Each case prints one line, ok or FAIL with the reason; the report holds the counts.
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

EXE = None
# Wine's first start of a prefix, and a busy machine, can take a while.
START_LIMIT = 180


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


def get(port, path, host=None, extra=""):
    host = host or f"127.0.0.1:{port}"
    return http_request(port, f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{extra}\r\n")


class WebSocket:
    """Just enough of RFC 6455 for text frames, with every header under the test's control."""

    def __init__(self, port, path, origin=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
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
        payload = json.dumps(obj).encode()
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
        assert b0 & 0x0F == 1, f"opcode {b0 & 0x0F}"
        return json.loads(data)

    def call(self, id_, cmd, args=None):
        """Sends a command and returns its answer, passing over events."""
        self.send({"id": id_, "cmd": cmd, "args": args or {}})
        while True:
            frame = self.recv()
            if frame.get("id") == id_:
                return frame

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
        # Wine's drive Z: is the build machine's root.
        cls.program = Program(["--dialog-answers", "Z:" + cls.answers.replace("/", "\\")], env)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.tmp.cleanup()

    def test_page_is_served_without_the_token_but_only_to_our_own_host_name(self):
        p = self.program.port
        status, data = get(p, "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<!doctype html>", data.lower())
        self.assertIn(b"referrer-policy: no-referrer", data.lower())
        self.assertEqual(get(p, "/", host=f"localhost:{p}")[0], 200)
        # DNS rebinding: a name that resolves to us but is not ours.
        self.assertEqual(get(p, "/", host=f"evil.example:{p}")[0], 403)
        self.assertEqual(get(p, "/", host="127.0.0.1:1")[0], 403)
        self.assertEqual(get(p, "/no-such-file.js")[0], 404)

    def test_requests_with_a_body_or_another_method_are_refused(self):
        p = self.program.port
        status, _ = http_request(p, f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nContent-Length: 5"
                                    f"\r\nConnection: close\r\n\r\nhello")
        self.assertEqual(status, 413)
        status, _ = http_request(p, f"DELETE / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n"
                                    f"Connection: close\r\n\r\n")
        self.assertEqual(status, 405)

    def test_the_websocket_needs_the_token_and_our_origin(self):
        p, token = self.program.port, self.program.token
        ours = f"http://127.0.0.1:{p}"
        cases = [
            ("no token", "/ipc", ours, 401),
            ("wrong token", "/ipc?token=" + "0" * 64, ours, 401),
            ("foreign origin", f"/ipc?token={token}", "http://evil.example", 403),
            ("invalid nonce", f"/ipc?token={token}&nonce=xyz", ours, 400),
            ("token, our origin", f"/ipc?token={token}", ours, 101),
            ("token, no origin (a script)", f"/ipc?token={token}", None, 101),
        ]
        for what, path, origin, want in cases:
            with self.subTest(what):
                ws = WebSocket(p, path, origin)
                self.assertEqual(ws.status, want)
                ws.close()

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


def main():
    global EXE
    EXE, report = sys.argv[1], sys.argv[2]
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(BrowserModeTest))
    failed = len(result.failures) + len(result.errors)
    with open(report, "w") as f:
        json.dump({"passed": result.testsRun - failed - len(result.skipped), "failed": failed,
                   "skipped": len(result.skipped)}, f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
