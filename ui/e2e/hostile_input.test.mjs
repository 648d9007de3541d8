// What a page that speaks the wire protocol against us can do to the backend, against the real
// binary: frames nested too deep for the JSON reader, acknowledgements of output it never read,
// and staged files that together would fill the disk or that end before their announced length.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { startBackend, waitFor, wireClient } from './support.mjs';

const MiB = 1024 * 1024;
// Staging counts this much of the disk as free: 1 GiB must stay free, so 10 MiB can be staged.
const STAGE_FREE = 1024 * MiB + 10 * MiB;

let backend;
let staging;
before(async () => {
  backend = await startBackend({
    env: {
      QUON_STAGE_FREE_BYTES: String(STAGE_FREE),
      // A sanitizer build keeps what is freed for a while: its memory would show what passed
      // through, not what is held.
      ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=4',
    },
  });
  staging = join(backend.home.path, 'data', 'vesk-ssh', 'staging');
});
after(async () => {
  await backend?.stop();
});

const requestKey = (token) => createHmac('sha256', token).update('quon-ssh request key').digest('hex');

// A text frame from a client: masked, as the protocol wants.
function clientFrame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x81, 0x80 | n]);
  } else if (n < 65536) {
    head = Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255]);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  const mask = randomBytes(4);
  for (let i = 0; i < n; i++) payload[i] ^= mask[i & 3];
  return Buffer.concat([head, mask, payload]);
}

// A page's WebSocket spoken by hand over a bare TCP socket, so that it can stop reading (Node's
// WebSocket always reads). Text frames from the backend are parsed while it reads; calls answer
// by id.
function rawPage(page, to = backend) {
  const socket = net.connect(to.port, '127.0.0.1');
  const pending = new Map();
  let nextId = 1;
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const opened = new Promise((resolve, reject) => {
    socket.on('error', reject);
    socket.on('connect', () => {
      socket.write(
        [
          `GET /ipc?token=${to.token}&page=${page} HTTP/1.1`,
          `Host: 127.0.0.1:${to.port}`,
          'Connection: Upgrade',
          'Upgrade: websocket',
          'Sec-WebSocket-Version: 13',
          `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}`,
        ].join('\r\n') + '\r\n\r\n',
      );
    });
    socket.on('data', (d) => {
      buffer = Buffer.concat([buffer, d]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!buffer.subarray(0, end).toString().startsWith('HTTP/1.1 101')) {
          reject(new Error(`no upgrade: ${buffer.subarray(0, end)}`));
          return;
        }
        upgraded = true;
        buffer = buffer.subarray(end + 4);
        resolve();
      }
      for (;;) {
        if (buffer.length < 2) return;
        let length = buffer[1] & 0x7f;
        let start = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          start = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          start = 10;
        }
        if (buffer.length < start + length) return;
        const text = (buffer[0] & 0x0f) === 1 ? buffer.subarray(start, start + length).toString() : null;
        buffer = buffer.subarray(start + length);
        const f = text ? JSON.parse(text) : {};
        if (pending.has(f.id)) {
          pending.get(f.id)(f);
          pending.delete(f.id);
        }
      }
    });
  });
  return {
    opened,
    send: (text) => socket.write(clientFrame(text)),
    call(cmd, args = {}) {
      const id = nextId++;
      const answer = new Promise((resolve, reject) =>
        pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(`${cmd}: ${f.error}`)))),
      );
      socket.write(clientFrame(JSON.stringify({ id, cmd, args })));
      return answer;
    },
    // Reads no more: the kernel's buffers fill and the backend's writes stop going out.
    stopReading: () => socket.pause(),
    startReading: () => socket.resume(),
    closed: new Promise((resolve) => socket.on('close', resolve)),
    destroy: () => socket.destroy(),
  };
}

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${backend.proc.pid}/status`, 'utf8'))[1]) / 1024;

test('frames nested too deep are refused without harm; brackets in a string are text', async () => {
  const wire = wireClient(backend);
  await wire.opened;
  try {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    let nextId = 900000;
    const answered = (frame) =>
      new Promise((resolve) => {
        const id = nextId++;
        const listener = (m) => {
          if (typeof m.data !== 'string') return;
          const f = JSON.parse(m.data);
          if (f.id !== id) return;
          wire.ws.removeEventListener('message', listener);
          resolve(f);
        };
        wire.ws.addEventListener('message', listener);
        wire.ws.send(frame(id));
      });
    const refused = await answered((id) => `{"id":${id},"cmd":"get_server_list","args":${deep}}`);
    assert.equal(refused.ok, false);
    assert.match(refused.error, /nested deeper than 64 levels/);
    // An acknowledgement that deep has no answer; the connection goes on.
    wire.ws.send(`{"ack":{"s":${deep}}}`);
    const text = await answered((id) =>
      JSON.stringify({ id, cmd: 'get_server_list', args: { note: '[{'.repeat(100000) } }),
    );
    assert.equal(text.ok, true, JSON.stringify(text).slice(0, 200));
    assert.deepEqual(await wire.call('get_server_list'), []);
  } finally {
    await wire.close();
  }
  assert.equal(backend.proc.exitCode, null, 'the backend is still running');
});

test('a page that acknowledges output it never read does not make the backend grow', async () => {
  const page = rawPage('blind-acks');
  await page.opened;
  const { sessionId } = await page.call('local_terminal_open', {});
  // 200 MB of output, then the shell ends: the terminal stops by itself.
  await page.call('local_terminal_send', { sessionId, data: "head -c 200000000 /dev/zero | tr '\\0' a; exit\r" });
  page.stopReading();
  // Unbounded, the backend kept all of it: 400 MiB for 400 MB. What it may hold for one socket
  // is a few MiB; a build without sanitizers starts near 50 MiB, so this stays under 150.
  const before = rssMiB();
  let peak = before;
  const end = Date.now() + 10000;
  try {
    // Every 20 ms it claims to have written far more than it was ever sent.
    while (Date.now() < end && peak - before < 64) {
      page.send(JSON.stringify({ ack: { [sessionId]: 1000000000 } }));
      await new Promise((r) => setTimeout(r, 20));
      peak = Math.max(peak, rssMiB());
    }
  } finally {
    page.destroy();
  }
  assert.ok(peak - before < 64, `backend grew from ${before.toFixed(0)} to ${peak.toFixed(0)} MiB`);
  // Other pages are served as before.
  const wire = wireClient(backend);
  await wire.opened;
  assert.deepEqual(await wire.call('get_server_list'), []);
  await wire.close();
});

test('a page that leaves the answers to its own calls unread is let go', async () => {
  // A backend of its own: the servers added here would show in the other tests' lists.
  const own = await startBackend();
  try {
    const wire = wireClient(own);
    await wire.opened;
    for (let i = 0; i < 20; i++) {
      await wire.call('add_server', {
        input: { name: `s${i}-${'n'.repeat(5000)}`, host: '127.0.0.1', port: 22, username: 'u'.repeat(5000), password: 'p' },
      });
    }
    await wire.close();
    // Every call is answered with some 200 KB that nobody reads.
    const page = rawPage('hoarder', own);
    await page.opened;
    page.stopReading();
    for (let id = 1; id <= 600; id++) page.send(JSON.stringify({ id, cmd: 'get_server_list', args: {} }));
    // Once it reads again, it finds the backend closed its socket.
    await waitFor(() => own.stderr().includes('it leaves its socket unread'), 60000, 'the page let go');
    page.startReading();
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the backend never closed the socket')), 60000);
      page.closed.then(() => {
        clearTimeout(timer);
        resolve();
      });
    });
    const other = wireClient(own);
    await other.opened;
    assert.equal((await other.call('get_server_list')).length, 20);
    await other.close();
  } finally {
    await own.stop();
  }
});

// Sends a staging request's headers announcing `length` bytes, and `first` bytes of its body.
function stageRequest(path, length, first) {
  const socket = net.connect(backend.port, '127.0.0.1');
  let answer = '';
  const status = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path}: no answer`)), 15000);
    socket.on('data', (d) => {
      answer += d.toString();
      const m = /^HTTP\/1\.1 (\d+)/.exec(answer);
      if (m && answer.includes('\r\n\r\n')) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    socket.on('error', reject);
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  // Written in order once the socket connects.
  socket.write(
    [
      `POST /stage?${path} HTTP/1.1`,
      `Host: 127.0.0.1:${backend.port}`,
      `X-Quon-Token: ${requestKey(backend.token)}`,
      `Content-Length: ${length}`,
      'Connection: close',
    ].join('\r\n') + '\r\n\r\n',
  );
  if (first > 0) socket.write(Buffer.alloc(first, 'x'));
  return {
    status,
    rest: (n) => socket.write(Buffer.alloc(n, 'y')),
    cut: () => socket.destroy(),
  };
}

// The files under the staging folder, with their sizes.
function stagedFiles(dir = staging) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    return e.isDirectory() ? stagedFiles(p) : [{ path: p, size: statSync(p).size }];
  });
}

test('uploads in flight together stay within the staging space', async () => {
  // The first holds 6 of the 10 MiB from before its body: the second does not fit beside it.
  const first = stageRequest('batch=space&path=a.bin', 6 * MiB, 1024);
  await waitFor(() => stagedFiles().some((f) => f.path.endsWith('a.bin')), 10000, 'first file begun');
  const second = stageRequest('batch=space&path=b.bin', 6 * MiB, 0);
  assert.equal(await second.status, 413);
  first.rest(6 * MiB - 1024);
  assert.equal(await first.status, 200);
  // Its request has ended, and with it the hold: the space is free for the next one.
  const third = stageRequest('batch=space&path=c.bin', 3 * MiB, 0);
  third.rest(3 * MiB);
  assert.equal(await third.status, 200);
});

test('a staged file whose body ends early is removed at once, and so is its hold', async () => {
  const cut = stageRequest('batch=cut&path=part.bin', 8 * MiB, 2 * MiB);
  await waitFor(
    () => stagedFiles().some((f) => f.path.endsWith('part.bin') && f.size > 0),
    10000,
    'part of the body on disk',
  );
  cut.cut();
  await waitFor(() => !stagedFiles().some((f) => f.path.endsWith('part.bin')), 10000, 'partial file removed');
  // The 8 MiB it announced are free again.
  const next = stageRequest('batch=cut&path=next.bin', 8 * MiB, 0);
  next.rest(8 * MiB);
  assert.equal(await next.status, 200);
});
