// Shared pieces of the end-to-end tests: the real backend in browser mode, the private sshd and
// Debian's Chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const ROOT = new URL('../../', import.meta.url).pathname;
export const QUON_BIN = process.env.QUON_BIN ?? join(ROOT, 'build/test/quon-ssh');
export const QUON_SSHD = process.env.QUON_SSHD ?? join(ROOT, 'build/test/quon-test-sshd');
// Where the tests leave screenshots for people to look at.
const SHOTS = join(ROOT, 'build', 'e2e-artifacts');

// A frame the backend sent on a page's WebSocket, as an object: JSON text as it is, and terminal
// output, which browser mode sends as a binary frame (kind byte 1, session id length, session id,
// UTF-8 output; kind 2 has the output's position, 8 bytes big-endian, before the output), as the
// "ssh-output" event it stands for. The socket's binaryType must be 'arraybuffer'. Anything else
// reads as {}.
const utf8 = new TextDecoder();
export function wireFrame(data) {
  if (typeof data === 'string') return JSON.parse(data);
  const bytes = new Uint8Array(data);
  const end = 2 + (bytes[1] ?? 0);
  const placed = bytes[0] === 2;
  const start = placed ? end + 8 : end;
  if ((bytes[0] !== 1 && !placed) || end === 2 || bytes.length < start) return {};
  const payload = { sessionId: utf8.decode(bytes.subarray(2, end)), data: utf8.decode(bytes.subarray(start)) };
  if (placed) payload.position = Number(new DataView(bytes.buffer, bytes.byteOffset + end, 8).getBigUint64(0));
  return { event: 'ssh-output', payload, binary: true };
}

// A client of a backend's WebSocket, speaking as a page or a script does. `page`: the page id it
// names itself with (none: a client of its own); `ack`: whether output is acknowledged as it
// arrives, as the page does once it has written it (the test may change it later). Calls reject
// with the backend's text, or "closed" once the socket is gone.
export function wireClient(backend, { page, ack = true } = {}) {
  const query = `token=${backend.token}${page ? `&page=${page}` : ''}`;
  const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ipc?${query}`);
  ws.binaryType = 'arraybuffer';
  const c = { ws, events: [], ack };
  const units = new Map();
  const tails = new Map();
  const pending = new Map();
  let nextId = 1;
  ws.onmessage = (m) => {
    const f = wireFrame(m.data);
    if (f.event) {
      c.events.push(f);
      if (f.event === 'ssh-output') {
        const { sessionId: sid, data } = f.payload;
        units.set(sid, (units.get(sid) ?? 0) + data.length);
        // Only the tail is kept apart: enough to find end markers in.
        tails.set(sid, ((tails.get(sid) ?? '') + data).slice(-4096));
        if (c.ack) ws.send(JSON.stringify({ ack: { [sid]: data.length } }));
      }
    } else if (pending.has(f.id)) {
      pending.get(f.id)(f);
      pending.delete(f.id);
    }
  };
  c.opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  c.closed = new Promise((resolve) =>
    ws.addEventListener('close', () => {
      for (const [, done] of pending) done({ ok: false, error: 'closed' });
      pending.clear();
      resolve();
    }),
  );
  c.call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(`${cmd}: ${f.error}`))));
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  c.output = (sid) =>
    c.events.filter((e) => e.event === 'ssh-output' && e.payload.sessionId === sid).map((e) => e.payload.data).join('');
  c.received = (sid) => units.get(sid) ?? 0;
  c.tail = (sid) => tails.get(sid) ?? '';
  c.statuses = (sid) =>
    c.events.filter((e) => e.event === 'ssh-status' && e.payload.sessionId === sid).map((e) => e.payload.status);
  c.close = async () => {
    ws.close();
    await c.closed;
  };
  return c;
}

export function tempDir(prefix = 'quon-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { path: dir, remove: () => removeTree(dir) };
}

// WebKit's helper processes outlive the desktop process by a moment and may still write into its
// data folder while it is removed: the removal is tried again until they are done.
function removeTree(dir) {
  const end = Date.now() + 30000;
  for (;;) {
    try {
      rmSync(dir, { recursive: true, force: true });
      return;
    } catch (e) {
      if ((e.code !== 'ENOTEMPTY' && e.code !== 'EBUSY') || Date.now() > end) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  }
}

// Resolves with the first line of a stream that matches, or rejects after `ms`.
function firstLine(stream, pattern, ms, what) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: stream });
    const timer = setTimeout(() => {
      rl.close();
      reject(new Error(`${what}: no line matching ${pattern} within ${ms} ms`));
    }, ms);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (m) {
        clearTimeout(timer);
        rl.close();
        resolve(m);
      }
    });
  });
}

// Starts `quon-ssh --serve --port 0` with its own HOME and data folder.
export async function startBackend({ args = [], env = {}, home } = {}) {
  const dir = home ?? tempDir();
  const proc = spawn(QUON_BIN, ['--serve', '--port', '0', ...args], {
    env: {
      ...process.env,
      HOME: dir.path,
      XDG_DATA_HOME: join(dir.path, 'data'),
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stderr = [];
  proc.stderr.on('data', (d) => stderr.push(d.toString()));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const m = await firstLine(proc.stdout, /^(http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/, 20000, 'backend');
  return {
    url: m[1],
    port: Number(m[2]),
    token: m[3],
    origin: `http://127.0.0.1:${m[2]}`,
    proc,
    home: dir,
    exited,
    stderr: () => stderr.join(''),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const r = await exited;
      if (!home) dir.remove();
      return r;
    },
  };
}

// The person at the page has accepted the private sshd's host key before, as anyone who uses a
// server has after the first contact: its ed25519 key (the one the backend and ssh both look at
// first) goes into known_hosts for this port unless it is there already. The first contact
// itself, its dialog and its refusal are host_keys.test.mjs's. Both ssh and the backend read
// known_hosts from the home in the password database, not from $HOME.
function trustHostKey(port) {
  const knownHosts = join(userInfo().homedir, '.ssh', 'known_hosts');
  const known = spawnSync('ssh-keygen', ['-F', `[127.0.0.1]:${port}`, '-f', knownHosts], { encoding: 'utf8' });
  if (known.status === 0 && known.stdout.includes('found')) return;
  const scan = spawnSync('ssh-keyscan', ['-t', 'ed25519', '-p', String(port), '127.0.0.1'], { encoding: 'utf8' });
  const lines = scan.stdout.split('\n').filter((l) => l.includes(' ssh-ed25519 '));
  if (!lines.length) throw new Error(`ssh-keyscan saw no ed25519 key of the test sshd: ${scan.stderr}`);
  mkdirSync(join(userInfo().homedir, '.ssh'), { recursive: true, mode: 0o700 });
  appendFileSync(knownHosts, lines.join('\n') + '\n', { mode: 0o600 });
}

// The private sshd on 127.0.0.1 with its password account (needs root).
export async function startSshd() {
  const proc = spawn(QUON_SSHD, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const m = await firstLine(proc.stdout, /^(\{.*\})$/, 20000, 'sshd');
  const info = JSON.parse(m[1]);
  if (info.error) {
    proc.stdin.end();
    return { skip: info.error };
  }
  trustHostKey(info.port);
  return {
    ...info,
    // Sends `signal` to every process serving a live connection of this sshd. The whole tree
    // under the listener: the per-connection monitor is only the parent of the process that holds
    // the socket after login, and signalling it alone leaves the connection as it was.
    signalConnections(signal) {
      const below = (pid) =>
        spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' })
          .stdout.split('\n')
          .filter(Boolean)
          .flatMap((c) => [c, ...below(c)]);
      const pids = below(info.pid);
      if (pids.length) spawnSync('kill', [`-${signal}`, ...pids]);
      return pids.length;
    },
    // Ends every live connection, as a server that goes away would.
    dropConnections() {
      return this.signalConnections('KILL');
    },
    stop: () =>
      new Promise((resolve) => {
        proc.on('exit', resolve);
        proc.stdin.end();
      }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export async function waitFor(check, ms = 10000, what = 'condition') {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// For the tests that speak the backend's wire themselves: the private sshd and a backend in browser
// mode (startBackend), started before the file's tests and stopped after them.
export function useBackendWithSshd() {
  const setup = {};
  before(async () => {
    setup.sshd = await startSshd();
    setup.backend = await startBackend();
  });
  after(async () => {
    await setup.backend?.stop();
    if (setup.sshd && !setup.sshd.skip) await setup.sshd.stop();
  });
  return setup;
}

// What the browser-mode page tests stand on: Debian's Chromium, the private sshd, a scratch folder
// with an empty dialog answer file, the backend answering dialogs from it, and the page loaded
// and ready. `stagingDir` is where the backend stages dropped files (under its data folder).
export async function startWorkspace(prefix) {
  const ws = { dir: tempDir(prefix) };
  ws.stop = async () => {
    await ws.page?.close();
    await ws.backend?.stop();
    if (ws.sshd && !ws.sshd.skip) await ws.sshd.stop();
    await ws.browser?.close();
    ws.dir.remove();
  };
  try {
    ws.browser = await launchBrowser();
    ws.sshd = await startSshd();
    ws.answers = join(ws.dir.path, 'answers.json');
    writeFileSync(ws.answers, '[]');
    ws.backend = await startBackend({ args: ['--dialog-answers', ws.answers] });
    ws.stagingDir = join(ws.backend.home.path, 'data', 'vesk-ssh', 'staging');
    ws.page = await ws.browser.newPage({ viewport: { width: 1400, height: 900 } });
    await ws.page.goto(ws.backend.url);
    await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
    return ws;
  } catch (e) {
    await ws.stop();
    throw e;
  }
}

// A test file's workspace (startWorkspace), started before its first test and stopped after its
// last, as one object the tests read from once they run. A test that connects sets `tabId`, the
// terminal the helpers below read and type into; one that makes a folder for the login account
// sets `remoteDir`, removed at the end. `shots` is made for screenshots. `prepare(ws)` runs once
// the workspace is up, before the first test: a file's own `before` hook would not wait for it, as
// the hooks of a file's top level start at once, side by side.
export function useWorkspace(prefix, { prepare } = {}) {
  let started;
  const given = [];
  const ws = {
    shots: SHOTS,
    remoteDir: undefined,
    tabId: undefined,
    noSshd: () => (ws.sshd.skip ? `no sshd: ${ws.sshd.skip}` : false),
    terminalText: (tabId = ws.tabId) => screenText(ws.page, tabId),
    typeLine: (text) => typeLineInto(ws.page, ws.tabId, text),
    cdIntoNew: (name) => cdIntoNewFolder(ws.page, ws.tabId, ws.remoteDir, name),
    // The shell stands in `folder` with a clear screen, so each step reads its own lines.
    async shellIn(folder, label) {
      await ws.typeLine(`cd '${folder}' && clear && echo ${label}-$((40+2))`);
      await waitFor(async () => new RegExp(`^${label}-42\\s*$`, 'm').test(await ws.terminalText()), 10000, label);
    },
    // The backend takes the dialog answers in order and keeps count across re-reads, so the file
    // only grows.
    answer(entry) {
      given.push(entry);
      writeFileSync(ws.answers, JSON.stringify(given));
    },
  };
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    started = await startWorkspace(prefix);
    const { browser, sshd, dir, answers, backend, stagingDir, page } = started;
    Object.assign(ws, { browser, sshd, dir, answers, backend, stagingDir, page });
    await prepare?.(ws);
  });
  after(async () => {
    await started?.stop();
    if (ws.remoteDir) rmSync(ws.remoteDir, { recursive: true, force: true });
  });
  return ws;
}

// Adds a server for the private sshd with the form of an empty workspace, double-clicks its card
// and answers the id of the remote tab once it is connected and shows the shell prompt.
export async function connectNewServer(page, sshd, name) {
  await page.getByTestId('empty-add').click();
  const form = page.getByTestId('server-form');
  await form.getByTestId('form-name').fill(name);
  await form.getByTestId('form-host').fill('127.0.0.1');
  const portInput = form.locator('.el-input-number input');
  await portInput.fill(String(sshd.port));
  await portInput.blur();
  await form.getByTestId('form-username').fill(sshd.user);
  await form.getByTestId('form-password').fill(sshd.password);
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden' });
  return openServerTab(page, name);
}

// ---- A terminal of the page, as a person reads it and types into it

// The text on the terminal's screen ('' while there is none).
export function screenText(page, tabId) {
  return page.locator(`[data-testid="terminal-${tabId}"] .xterm-rows`).innerText().catch(() => '');
}

// Clicks into the terminal and types a line.
export async function typeLineInto(page, tabId, text) {
  await page.locator(`[data-testid="terminal-${tabId}"]`).click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The shell moves into a folder made just now under `parent`, so only the shell knows where
// uploads must go; the screen is cleared so each step reads its own lines. The folder.
export async function cdIntoNewFolder(page, tabId, parent, name) {
  const folder = join(parent, name);
  await typeLineInto(page, tabId, `mkdir ${folder} && cd ${folder} && clear && echo in-${name}-$((40+2))`);
  const done = new RegExp(`^in-${name}-42\\s*$`, 'm');
  await waitFor(async () => done.test(await screenText(page, tabId)), 10000, `cd ${name}`);
  return folder;
}

// Opens a tab on the server card named `name` (double click) and waits until it is connected and
// shows a prompt; the tab's id. The page must have no other connected remote tab.
export async function openServerTab(page, name) {
  await page.getByTestId('server-card').filter({ hasText: name }).dblclick();
  const tabId = await connectedRemoteTab(page);
  await waitFor(async () => /[$#]\s*$/m.test(await screenText(page, tabId)), 30000, 'shell prompt');
  return tabId;
}

// The id of the first connected remote tab, once there is one.
export function connectedRemoteTab(page, ms = 30000) {
  return waitFor(
    () =>
      page
        .locator('[data-testid="tab"][data-status="connected"]')
        .evaluateAll((els) => els.map((e) => e.dataset.tabId).find((id) => !id.startsWith('__local_terminal__'))),
    ms,
    'connected tab',
  );
}

// From now on the page's socket to the backend runs through a relay in the test (Playwright's
// WebSocket routes; the page must be loaded again for its socket to take it). What the backend
// sends is lost on the way whenever `lose(message)` says so, and kept in `lost`; `breakLast()`
// breaks the newest relay, and the page's next socket gets a new one.
export async function relayPageSocket(page, lose) {
  const relays = [];
  const lost = [];
  await page.routeWebSocket(/\/ipc/, (route) => {
    const server = route.connectToServer();
    server.onMessage((m) => {
      if (lose(m)) lost.push(m);
      else route.send(m);
    });
    relays.push({ route, server });
  });
  return {
    relays,
    lost,
    async breakLast() {
      const { route, server } = relays.at(-1);
      await route.close();
      await server.close().catch(() => undefined);
    },
  };
}

// A private X server (Xvfb) on a display number it chooses itself.
export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const m = await firstLine(proc.stdio[3], /^(\d+)$/, 10000, 'Xvfb');
  return {
    display: `:${m[1]}`,
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.on('exit', resolve);
        proc.kill('SIGTERM');
      }),
  };
}

// The desktop window under an X display, with every command call traced to standard error.
export function startDesktop(display, home, args = []) {
  const proc = spawn(QUON_BIN, args, {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      QUON_TRACE_CALLS: '1',
      ASAN_OPTIONS: 'detect_leaks=0',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      NO_AT_BRIDGE: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const firstCall = firstLine(proc.stderr, /^\[bridge\] call (\S+)$/, 60000, 'desktop page');
  return { proc, exited, firstCall };
}

export function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms)),
  ]);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The desktop window driven through WebKitWebDriver, the WebDriver server of WebKitGTK: it starts
// the backend with --automation under the given X display and drives the page in the real web
// view. A small W3C WebDriver client over fetch.
export async function startDesktopDriver(display, home, args = []) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_RUNTIME_DIR: home,
      ASAN_OPTIONS: 'detect_leaks=0',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      NO_AT_BRIDGE: '1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const stderr = [];
  driver.stderr.on('data', (d) => stderr.push(d.toString()));
  const base = `http://127.0.0.1:${port}`;
  const raw = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  await waitFor(() => raw('GET', '/status').then(() => true, () => false), 10000, 'WebKitWebDriver');
  const session = await raw('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: QUON_BIN, args: ['--automation', ...args] } } },
  });
  const s = (path) => `/session/${session.sessionId}${path}`;
  const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
  const wd = {
    exec: (script, ...scriptArgs) => raw('POST', s('/execute/sync'), { script, args: scriptArgs }),
    find: async (css) => (await raw('POST', s('/element'), { using: 'css selector', value: css }))[ELEMENT],
    // A tooltip or a fading overlay can sit over the element for a moment.
    click: async (css) => {
      const until = Date.now() + 5000;
      for (;;) {
        try {
          return await raw('POST', s(`/element/${await wd.find(css)}/click`), {});
        } catch (e) {
          if (!/element click intercepted/.test(String(e)) || Date.now() > until) throw e;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    },
    type: async (css, text) => raw('POST', s(`/element/${await wd.find(css)}/value`), { text }),
    clear: async (css) => raw('POST', s(`/element/${await wd.find(css)}/clear`), {}),
    rect: async (css) => raw('GET', s(`/element/${await wd.find(css)}/rect`)),
    screenshot: async () => Buffer.from(await raw('GET', s('/screenshot')), 'base64'),
    stderr: () => stderr.join(''),
    async stop() {
      await raw('DELETE', s('')).catch(() => undefined);
      if (driver.exitCode === null) {
        const gone = new Promise((resolve) => driver.on('exit', resolve));
        driver.kill('SIGTERM');
        await gone;
      }
    },
  };
  return wd;
}

// The desktop counterpart of connectNewServer, through WebKitWebDriver: adds a server with the
// form of an empty workspace, connects it with the card's button (a driven double click is not
// dependable in WebKit) and answers the connected remote tab's id.
export async function connectNewServerDesktop(wd, sshd, name) {
  await wd.click('[data-testid="empty-add"]');
  await waitFor(() => wd.exec('return !!document.querySelector(\'[data-testid="server-form"]\')?.offsetParent'), 10000, 'form');
  await wd.type('[data-testid="server-form"] [data-testid="form-name"]', name);
  await wd.type('[data-testid="server-form"] [data-testid="form-host"]', '127.0.0.1');
  const portInput = '[data-testid="server-form"] .el-input-number input';
  await wd.clear(portInput);
  await wd.type(portInput, String(sshd.port));
  await wd.type('[data-testid="server-form"] [data-testid="form-username"]', sshd.user);
  await wd.type('[data-testid="server-form"] [data-testid="form-password"]', sshd.password);
  await wd.click('[data-testid="server-form"] [data-testid="form-submit"]');
  await waitFor(() => wd.exec('return document.querySelectorAll(\'[data-testid="server-card"]\').length === 1'), 10000, 'server card');
  // The dialog's fading overlay would take the clicks meant for the card.
  await waitFor(() => wd.exec('return ![...document.querySelectorAll(".el-overlay")].some((e) => e.offsetParent)'), 10000, 'form closed');
  await wd.click('[data-testid="server-card"] [data-testid="server-card-connect"]');
  return waitFor(
    () =>
      wd.exec(
        'return [...document.querySelectorAll(\'[data-testid="tab"][data-status="connected"]\')].map((e) => e.dataset.tabId).find((id) => !id.startsWith("__local_terminal__")) ?? null',
      ),
    30000,
    'connected remote tab',
  );
}

// The desktop counterpart of useWorkspace: Xvfb, the private sshd and the desktop window driven
// through WebKitWebDriver, with a HOME of its own (a scratch folder named by `prefix`), started
// before the file's tests and stopped after them. `needs`: the programs the tests run besides Xvfb
// and WebKitWebDriver; without one of them nothing starts and `skipReason()` says which.
// `answers`: the window answers its dialogs from a file `answers` (empty at first). `prepare`
// gets the HOME folder before the window starts. `tabId` and `remoteDir` are as in useWorkspace.
export function useDesktopWorkspace(prefix, { needs = [], answers = false, prepare } = {}) {
  const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
  const missing = ['Xvfb', 'WebKitWebDriver', ...needs].find((cmd) => !have(cmd));
  const desk = {
    shots: SHOTS,
    missing: missing ? `${missing} is not installed` : false,
    remoteDir: undefined,
    tabId: undefined,
    skipReason: () => desk.missing || (desk.sshd.skip ? `no sshd: ${desk.sshd.skip}` : false),
    terminalText: (tabId = desk.tabId) =>
      desk.wd.exec(
        'const el = document.querySelector(`[data-testid="terminal-${arguments[0]}"] .xterm-rows`); return el ? el.innerText : "";',
        tabId,
      ),
    typeLine: (text, tabId = desk.tabId) => desk.wd.type(`[data-testid="terminal-${tabId}"] .xterm-helper-textarea`, `${text}\uE007`),
  };
  before(async () => {
    if (desk.missing) return;
    mkdirSync(SHOTS, { recursive: true });
    desk.x = await startXvfb();
    desk.sshd = await startSshd();
    desk.home = tempDir(prefix);
    const args = [];
    if (answers) {
      desk.answers = join(desk.home.path, 'answers.json');
      writeFileSync(desk.answers, '[]');
      args.push('--dialog-answers', desk.answers);
    }
    prepare?.(desk.home.path);
    desk.wd = await startDesktopDriver(desk.x.display, desk.home.path, args);
    await waitFor(() => desk.wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
  });
  after(async () => {
    await desk.wd?.stop();
    if (desk.sshd && !desk.sshd.skip) await desk.sshd.stop();
    await desk.x?.stop();
    desk.home?.remove();
    if (desk.remoteDir) rmSync(desk.remoteDir, { recursive: true, force: true });
  });
  return desk;
}

// A stranger's WebSocket server on 127.0.0.1:`port` (what another local user could bind while the
// backend is down): accepts any upgrade on any path and records what it hears. Text frames only,
// as the page sends them (masked, no fragmentation).
export async function startImpostor(port, { onConnection } = {}) {
  const { createServer: createHttpServer } = await import('node:http');
  const { createHash } = await import('node:crypto');
  const connections = [];
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>impostor</title>');
  });
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const conn = { url: req.url, frames: [], closed: false, socket };
    let buf = Buffer.alloc(0);
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (buf.length < 2) return;
        const opcode = buf[0] & 0x0f;
        let len = buf[1] & 0x7f;
        let at = 2;
        if (len === 126) {
          if (buf.length < 4) return;
          len = buf.readUInt16BE(2);
          at = 4;
        } else if (len === 127) {
          if (buf.length < 10) return;
          len = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf.length < at + 4 + len) return;
        const mask = buf.subarray(at, at + 4);
        const payload = Buffer.from(buf.subarray(at + 4, at + 4 + len)).map((b, i) => b ^ mask[i % 4]);
        buf = buf.subarray(at + 4 + len);
        if (opcode === 1) conn.frames.push(payload.toString('utf8'));
        if (opcode === 8) {
          conn.closed = true;
          socket.end();
        }
      }
    });
    socket.on('close', () => {
      conn.closed = true;
    });
    socket.on('error', () => undefined);
    // A text frame from the server (unmasked, short).
    conn.send = (text) => {
      const payload = Buffer.from(text);
      const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
      socket.write(Buffer.concat([head, payload]));
    };
    connections.push(conn);
    onConnection?.(conn);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    connections,
    stop: () =>
      new Promise((resolve) => {
        for (const c of connections) c.socket.destroy();
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
