// The browser-mode server is a local server that can run shell commands: only the page it served,
// holding this launch's token, may talk to it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startBackend } from './support.mjs';

let backend;
before(async () => {
  backend = await startBackend();
});
after(async () => {
  await backend?.stop();
});

function request(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: backend.port, path, headers: { Host: `127.0.0.1:${backend.port}`, ...headers } },
      (res) => {
        res.resume();
        resolve(res);
      },
    );
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res);
    });
    req.on('error', reject);
    req.end();
  });
}

const upgrade = {
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
};

test('the page needs the token, and the first load sets an HttpOnly strict cookie', async () => {
  const cases = [
    { path: '/', status: 401 },
    { path: '/?token=' + '0'.repeat(64), status: 401 },
    { path: `/?token=${backend.token}`, status: 200 },
  ];
  for (const c of cases) {
    const res = await request(c.path);
    assert.equal(res.statusCode, c.status, c.path);
  }
  const res = await request(`/?token=${backend.token}`);
  const cookie = res.headers['set-cookie']?.[0] ?? '';
  assert.match(cookie, new RegExp(`^quon_token_${backend.port}=${backend.token};`));
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /SameSite=Strict/);
  assert.equal(res.headers['referrer-policy'], 'no-referrer');
  const viaCookie = await request('/index.html', { Cookie: `quon_token_${backend.port}=${backend.token}` });
  assert.equal(viaCookie.statusCode, 200);
});

test('a foreign Host is refused even with the token (DNS rebinding)', async () => {
  for (const host of [`evil.example:${backend.port}`, `127.0.0.1:${backend.port + 1}`, 'localhost']) {
    const res = await request(`/?token=${backend.token}`, { Host: host });
    assert.equal(res.statusCode, 403, host);
  }
  const ok = await request(`/?token=${backend.token}`, { Host: `localhost:${backend.port}` });
  assert.equal(ok.statusCode, 200);
});

test('the WebSocket refuses a foreign Origin and a missing token', async () => {
  const cases = [
    { path: `/ipc?token=${backend.token}`, headers: { Origin: 'http://evil.example' }, status: 403 },
    { path: `/ipc?token=${backend.token}`, headers: { Origin: `http://127.0.0.1:${backend.port + 1}` }, status: 403 },
    { path: '/ipc', headers: { Origin: backend.origin }, status: 401 },
    { path: `/ipc?token=${backend.token}`, headers: { Origin: backend.origin }, status: 101 },
  ];
  for (const c of cases) {
    const res = await request(c.path, { ...upgrade, ...c.headers });
    assert.equal(res.statusCode, c.status, JSON.stringify(c));
  }
});
