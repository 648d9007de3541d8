// The browser-mode server is a local server that can run shell commands: only the page it served,
// holding this launch's token, may act through it; nothing it hands out (no cookie, no storage
// key in the origin's web storage) is of use to another local server; a stranger that takes the
// port while the backend is down never receives the page's calls; and no request body is read
// unless it is a staged file within its limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createDecipheriv, createCipheriv, createHmac, randomBytes } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { launchBrowser, startBackend, startImpostor, startSshd, tempDir, waitFor } from './support.mjs';

let backend;
let browser;
before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

const requestKey = (token) => createHmac('sha256', token).update('quon-ssh request key').digest('hex');

function request(path, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: backend.port, path, method, headers: { Host: `127.0.0.1:${backend.port}`, ...headers } },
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

test('no cookie is ever set; the page is served without the token, acting needs it', async () => {
  const cases = [
    { path: '/', status: 200 },
    { path: `/?token=${backend.token}`, status: 200 },
    { path: '/?token=' + '0'.repeat(64), status: 200 },
    { path: '/index.html', status: 200 },
    { path: '/nothing-here.js', status: 404 },
  ];
  for (const c of cases) {
    const res = await request(c.path);
    assert.equal(res.statusCode, c.status, c.path);
    assert.equal(res.headers['set-cookie'], undefined, c.path);
    if (c.status === 200) assert.equal(res.headers['referrer-policy'], 'no-referrer');
  }
  // A cookie, were a browser to send one, opens nothing.
  const viaCookie = await request('/ipc', { ...upgrade, Cookie: `quon_token_${backend.port}=${backend.token}` });
  assert.equal(viaCookie.statusCode, 401);
});

test('a foreign Host is refused even with the token (DNS rebinding)', async () => {
  for (const host of [`evil.example:${backend.port}`, `127.0.0.1:${backend.port + 1}`, 'localhost']) {
    const res = await request(`/?token=${backend.token}`, { Host: host });
    assert.equal(res.statusCode, 403, host);
  }
  const ok = await request(`/?token=${backend.token}`, { Host: `localhost:${backend.port}` });
  assert.equal(ok.statusCode, 200);
});

test('the WebSocket refuses a foreign Origin, a missing or wrong token, and a malformed nonce', async () => {
  const key = requestKey(backend.token);
  const cases = [
    { path: `/ipc?token=${backend.token}`, headers: { Origin: 'http://evil.example' }, status: 403 },
    { path: `/ipc?token=${backend.token}`, headers: { Origin: `http://127.0.0.1:${backend.port + 1}` }, status: 403 },
    { path: '/ipc', headers: { Origin: backend.origin }, status: 401 },
    { path: `/ipc?token=${'0'.repeat(64)}`, headers: { Origin: backend.origin }, status: 401 },
    { path: `/ipc?token=${requestKey('0'.repeat(64))}`, headers: { Origin: backend.origin }, status: 401 },
    { path: `/ipc?token=${key}&nonce=xyz`, headers: { Origin: backend.origin }, status: 400 },
    { path: `/ipc?token=${backend.token}`, headers: { Origin: backend.origin }, status: 101 },
    { path: `/ipc?token=${key}&nonce=${'ab'.repeat(32)}`, headers: { Origin: backend.origin }, status: 101 },
  ];
  for (const c of cases) {
    const res = await request(c.path, { ...upgrade, ...c.headers });
    assert.equal(res.statusCode, c.status, JSON.stringify(c));
  }
});

test('the backend proves the token on a socket that brings a nonce, before anything else', async () => {
  const nonce = randomBytes(32).toString('hex');
  const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ipc?token=${requestKey(backend.token)}&nonce=${nonce}`);
  const first = await new Promise((resolve, reject) => {
    ws.onmessage = (ev) => resolve(JSON.parse(ev.data));
    ws.onerror = () => reject(new Error('socket failed'));
  });
  ws.close();
  const expected = createHmac('sha256', backend.token).update(`quon-ssh backend proof:${nonce}`).digest('hex');
  assert.deepEqual(first, { hello: { proof: expected } });
});

// Sends the headers of a request announcing `length` bytes and a few bytes of it, then waits for
// the answer; it must come while the rest of the body is still unsent.
function announce(method, path, headers, length) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(backend.port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`${method} ${path}: no answer while the body was still unsent`));
    }, 10000);
    socket.on('connect', () => {
      const lines = [`${method} ${path} HTTP/1.1`, `Host: 127.0.0.1:${backend.port}`];
      if (length !== null) lines.push(`Content-Length: ${length}`);
      else lines.push('Transfer-Encoding: chunked');
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      socket.write(lines.join('\r\n') + '\r\n\r\n');
      socket.write(length !== null ? 'x'.repeat(1024) : '400\r\n' + 'x'.repeat(1024) + '\r\n');
    });
    socket.on('data', (d) => {
      answer += d.toString();
      const m = /^HTTP\/1\.1 (\d+)/.exec(answer);
      if (m) {
        clearTimeout(timer);
        socket.destroy();
        resolve(Number(m[1]));
      }
    });
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

test('a body is refused before it is read, unless it is a staged file within the limit', async () => {
  const GiB = 1024 ** 3;
  const auth = { 'X-Quon-Token': requestKey(backend.token) };
  const cases = [
    ['POST to the page', 'POST', '/', {}, GiB, 405],
    ['GET with a body', 'GET', '/index.html', {}, GiB, 413],
    ['POST to the socket path', 'POST', `/ipc?token=${backend.token}`, {}, GiB, 405],
    ['POST to staging without the token', 'POST', '/stage?batch=b&path=f', {}, GiB, 401],
    ['PUT to staging', 'PUT', '/stage?batch=b&path=f', auth, GiB, 405],
    ['staging without a size', 'POST', '/stage?batch=b&path=f', auth, null, 411],
    ['staging beyond the limit', 'POST', '/stage?batch=b&path=f', auth, 1024 * GiB, 413],
    ['staging a name that climbs out', 'POST', '/stage?batch=b&path=..%2Fx', auth, GiB, 400],
  ];
  for (const [name, method, path, headers, length, status] of cases) {
    assert.equal(await announce(method, path, headers, length), status, name);
  }
  // The backend is still there and serves as before.
  assert.equal((await request('/')).statusCode, 200);
});

async function openPage(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  return page;
}

async function addServer(page, s) {
  if (await page.getByTestId('empty-add').isVisible()) await page.getByTestId('empty-add').click();
  else {
    await page.getByTestId('sidebar-toolbar-trigger').hover();
    await page.getByTestId('sidebar-add').click();
  }
  const form = page.getByTestId('server-form');
  await form.getByTestId('form-name').fill(s.name);
  await form.getByTestId('form-host').fill(s.host);
  const portInput = form.locator('.el-input-number input');
  await portInput.fill(String(s.port));
  await portInput.blur();
  await form.getByTestId('form-username').fill(s.username);
  await form.getByTestId('form-password').fill(s.password);
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden' });
}

function decrypt(keyB64, sealedB64) {
  const key = Buffer.from(keyB64, 'base64');
  const sealed = Buffer.from(sealedB64, 'base64');
  const d = createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(12, sealed.length - 16)), d.final()]).toString('utf8');
}

test('the token leaves the address bar and the tab keeps it; the storage key stays with the backend', async (t) => {
  const home = tempDir('quon-key-');
  const sshd = await startSshd();
  let server = await startBackend({ home });
  const context = await browser.newContext();
  try {
    const page = await openPage(context, server.url);
    assert.equal(page.url(), `${server.origin}/`);
    assert.deepEqual(await context.cookies(), []);
    await page.reload();
    await page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
    assert.deepEqual(await page.evaluate(() => window.__quonInvoke('get_startup_intent')), { localDir: null });

    const target = sshd.skip
      ? { name: 'k', host: '127.0.0.1', port: 22, username: 'u', password: '密码-1' }
      : { name: 'k', host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password };
    await addServer(page, target);
    const stored = await page.evaluate(() => ({
      key: localStorage.getItem('quonSsh:aesKey:v1'),
      servers: JSON.parse(localStorage.getItem('quonSsh:servers:v1')),
    }));
    assert.equal(stored.key, null);
    const keyFile = join(home.path, 'data', 'vesk-ssh', 'page-key.b64');
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(decrypt(readFileSync(keyFile, 'utf8'), stored.servers[0].passwordEnc), target.password);

    // A new launch on the same port (same origin, same storage) hands out the same key.
    await server.stop();
    server = await startBackend({ home, args: ['--port', String(server.port)] });
    await page.goto(server.url);
    await page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
    if (sshd.skip) return t.skip(`no sshd: ${sshd.skip}`);
    await page.getByTestId('server-card').filter({ hasText: 'k' }).dblclick();
    await waitFor(
      () => page.locator('[data-testid="tab"][data-status="connected"]').count().then((n) => n > 0),
      30000,
      'connected with the saved password',
    );
  } finally {
    await context.close();
    await server.stop();
    if (!sshd.skip) await sshd.stop();
    home.remove();
  }
});

test('a key the page kept in web storage moves to the data folder on first start', async () => {
  const home = tempDir('quon-legacy-');
  const server = await startBackend({ home });
  const context = await browser.newContext();
  try {
    const legacy = randomBytes(32);
    const iv = randomBytes(12);
    const c = createCipheriv('aes-256-gcm', legacy, iv);
    const sealed = Buffer.concat([iv, c.update('旧密码', 'utf8'), c.final(), c.getAuthTag()]).toString('base64');
    const record = { id: '6f1c1f0e-2a7b-4c47-9d7c-1b7f0d6b2a11', name: 'old', host: '10.0.0.1', port: 22, username: 'u', passwordEnc: sealed };
    // The storage of an earlier version, as found on the origin at the first start.
    await context.addInitScript(
      ([key, servers]) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('quonSsh:aesKey:v1', key);
        localStorage.setItem('quonSsh:servers:v1', servers);
      },
      [legacy.toString('base64'), JSON.stringify([record])],
    );
    const page = await openPage(context, server.url);
    await page.getByTestId('server-card').filter({ hasText: 'old' }).waitFor();
    // The first use of the key moves it: here, adding a second server.
    await addServer(page, { name: 'new', host: '10.0.0.2', port: 22, username: 'u', password: '新密码' });
    const keyFile = join(home.path, 'data', 'vesk-ssh', 'page-key.b64');
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem('quonSsh:aesKey:v1'))) === null, 10000, 'old key moved');
    assert.equal(readFileSync(keyFile, 'utf8'), legacy.toString('base64'));
    const servers = await page.evaluate(() => JSON.parse(localStorage.getItem('quonSsh:servers:v1')));
    const byName = Object.fromEntries(servers.map((s) => [s.name, s.passwordEnc]));
    assert.equal(decrypt(readFileSync(keyFile, 'utf8'), byName.old), '旧密码');
    assert.equal(decrypt(readFileSync(keyFile, 'utf8'), byName.new), '新密码');
  } finally {
    await context.close();
    await server.stop();
    home.remove();
  }
});

test('a stranger on the port while the backend is down hears no call and learns no token', async () => {
  const home = tempDir('quon-impostor-');
  const server = await startBackend({ home });
  const context = await browser.newContext();
  let impostor;
  try {
    const page = await openPage(context, server.url);
    const port = server.port;
    await server.stop();
    // A call made while the backend is away waits in the page's queue; it carries a password.
    await page.evaluate(() => {
      window.__queued = window.__quonInvoke('ssh_connect', {
        serverId: 's', host: '127.0.0.1', port: 1, username: 'u', password: 'queued-secret',
      }).catch((e) => String(e.message ?? e));
    });
    impostor = await startImpostor(port, {
      // It answers the page's nonce as best it can: with the request key it was sent.
      onConnection: (conn) => {
        const url = new URL(conn.url, 'http://x');
        const proof = createHmac('sha256', url.searchParams.get('token') ?? '').update(`quon-ssh backend proof:${url.searchParams.get('nonce')}`).digest('hex');
        conn.send(JSON.stringify({ hello: { proof } }));
      },
    });
    // The page reconnects, gets no valid proof, closes the socket and tries again later.
    await waitFor(() => impostor.connections.length > 0 && impostor.connections[0].closed, 30000, 'page gave up on the stranger');
    const conn = impostor.connections[0];
    assert.ok(!conn.url.includes(server.token), 'the token itself never reaches the port');
    assert.deepEqual(conn.frames.filter((f) => f.includes('"cmd"') || f.includes('queued-secret')), []);
    assert.deepEqual(conn.frames, []);
  } finally {
    await context.close();
    await impostor?.stop();
    home.remove();
  }
});
