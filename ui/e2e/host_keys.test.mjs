// Host keys as a person meets them, in Debian's Chromium against browser mode and the private
// sshd: the first contact shows the key's fingerprint as ssh-keygen prints it and is refused or
// accepted (recorded hashed in known_hosts); a changed key stops at once with both fingerprints
// and the old entry's line, is never retried, and can have its entry deleted.
//
// The backend, like ssh, keeps known_hosts in the account's home from the password database, not
// under the test's HOME: the tests touch only the entries of their own sshd's port, and remove
// them again at the end.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join } from 'node:path';
import { useWorkspace, waitFor } from './support.mjs';

// Waits that include an sshd password check, much longer on a machine whose cores are busy.
const LOGIN_MS = 60000;

const KNOWN_HOSTS = join(userInfo().homedir, '.ssh', 'known_hosts');

const sent = [];
const ws = useWorkspace('quon-hostkeys-', {
  async prepare(w) {
    // The page's calls as they pass the wire; its socket opened before this listener, so the
    // page is loaded again.
    w.page.on('websocket', (sock) =>
      sock.on('framesent', (f) => {
        if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload).cmd);
      }),
    );
    await w.page.reload();
    await w.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  },
});
const calls = (cmd) => sent.filter((c) => c === cmd).length;
const hostName = () => `[127.0.0.1]:${ws.sshd.port}`;
const invoke = (cmd, args) => ws.page.evaluate(([c, a]) => window.__quonInvoke(c, a), [cmd, args]);

// The line numbers of known_hosts entries for this sshd, hashed or not (as ssh-keygen finds them).
function entryLines() {
  if (!existsSync(KNOWN_HOSTS)) return [];
  const found = spawnSync('ssh-keygen', ['-F', hostName(), '-f', KNOWN_HOSTS], { encoding: 'utf8' });
  return [...found.stdout.matchAll(/found: line (\d+)/g)].map((m) => Number(m[1]));
}

// Removes this sshd's entries with the backend's own command, last line first.
async function forgetEntries() {
  for (const line of entryLines().sort((a, b) => b - a)) {
    await invoke('ssh_host_key_forget', { host: '127.0.0.1', port: ws.sshd.port, file: KNOWN_HOSTS, line });
  }
}

after(async () => {
  if (ws.page && !ws.sshd?.skip) await forgetEntries().catch(() => undefined);
});

// Why a test cannot run here, or false.
async function unable() {
  if (ws.sshd.skip) return `no sshd: ${ws.sshd.skip}`;
  const answer = await invoke('ssh_host_key_probe', { host: '127.0.0.1', port: 1 }).then(
    () => '',
    (e) => String(e?.message ?? e).split('\n')[0],
  );
  return /not found/.test(answer) ? `the backend has no host-key commands: ${answer}` : false;
}

// The sshd's ed25519 key as OpenSSH's own tools print its fingerprint.
function sshdFingerprint() {
  const scan = spawnSync('ssh-keyscan', ['-t', 'ed25519', '-p', String(ws.sshd.port), '127.0.0.1'], {
    encoding: 'utf8',
  });
  const line = scan.stdout.split('\n').find((l) => l.includes('ssh-ed25519'));
  assert.ok(line, `ssh-keyscan saw no ed25519 key: ${scan.stderr}`);
  const print = spawnSync('ssh-keygen', ['-lf', '-'], { input: line, encoding: 'utf8' });
  return print.stdout.split(' ')[1];
}

// Another ed25519 key's public part ("ssh-ed25519 AAAA..."), and its fingerprint.
function otherKey() {
  const dir = join(ws.dir.path, 'other-key');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'key');
  spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', file]);
  const pub = readFileSync(`${file}.pub`, 'utf8').trim().split(' ').slice(0, 2).join(' ');
  const print = spawnSync('ssh-keygen', ['-lf', `${file}.pub`], { encoding: 'utf8' });
  return { pub, fingerprint: print.stdout.split(' ')[1] };
}

async function addServer(name) {
  const { page, sshd } = ws;
  await page.getByTestId('empty-add').click();
  const form = page.getByTestId('server-form');
  await form.waitFor({ state: 'visible' });
  await form.getByTestId('form-name').fill(name);
  await form.getByTestId('form-host').fill('127.0.0.1');
  const portInput = form.locator('.el-input-number input');
  await portInput.fill(String(sshd.port));
  await portInput.blur();
  await form.getByTestId('form-username').fill(sshd.user);
  await form.getByTestId('form-password').fill(sshd.password);
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden' });
}

const dialog = () => ws.page.getByTestId('host-key-dialog');
const tabs = () => ws.page.locator('[data-testid="tab"]').filter({ hasText: 'keys' });
const status = (n = 0) => tabs().nth(n).getAttribute('data-status');

async function openTab() {
  await ws.page.getByTestId('server-card').filter({ hasText: 'keys' }).dblclick();
}

async function closeTabs() {
  for (let n = await tabs().count(); n > 0; n--) {
    const header = ws.page.locator('.el-tabs__item').filter({ has: tabs() }).first();
    await header.hover();
    await header.locator('.is-icon-close').click();
    await waitFor(async () => (await tabs().count()) === n - 1, 10000, 'the tab closed');
  }
}

test('a first contact refused connects nothing, records nothing and is not retried', async (t) => {
  const why = await unable();
  if (why) return t.skip(why);
  // An entry left by an earlier run on the same port number would answer for this sshd.
  await forgetEntries();
  const probes = calls('ssh_host_key_probe');
  await addServer('keys');
  await openTab();
  await dialog().waitFor({ state: 'visible', timeout: LOGIN_MS });
  assert.equal(await dialog().getAttribute('data-kind'), 'first-contact');
  assert.equal(await dialog().locator('.el-dialog__title').innerText(), `首次连接到 127.0.0.1:${ws.sshd.port}`);
  assert.equal(await dialog().getByTestId('host-key-type').innerText(), 'ssh-ed25519');
  assert.equal(await dialog().getByTestId('host-key-fingerprint').innerText(), sshdFingerprint());
  await dialog().screenshot({ path: join(ws.shots, 'host-key-first-contact.png') });

  await dialog().getByTestId('host-key-refuse').click();
  await waitFor(async () => (await status()) === 'error', 10000, 'the tab in error');
  await ws.page.getByTestId('pane-subtitle').filter({ hasText: '已拒绝主机密钥' }).waitFor({ timeout: 10000 });
  // Well past the first reconnect's 2 s: nothing is tried again.
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(calls('ssh_connect'), 0);
  assert.equal(calls('ssh_host_key_accept'), 0);
  assert.equal(calls('ssh_host_key_probe'), probes + 1);
  assert.equal(await status(), 'error');
  assert.deepEqual(entryLines(), [], 'a refused key was recorded');
  await closeTabs();
});

test('a changed key stops with both fingerprints and the line, is never retried, and its entry can go', async (t) => {
  const why = await unable();
  if (why) return t.skip(why);
  // Someone else's key for this sshd.
  const other = otherKey();
  appendFileSync(KNOWN_HOSTS, `${hostName()} ${other.pub}\n`);
  const [line] = entryLines();
  const before = calls('ssh_connect');
  await openTab();
  await dialog().waitFor({ state: 'visible', timeout: LOGIN_MS });
  assert.equal(await dialog().getAttribute('data-kind'), 'changed');
  assert.equal(await dialog().locator('.el-dialog__title').innerText(), '主机密钥已改变');
  assert.equal(await dialog().getByTestId('host-key-host').innerText(), `127.0.0.1:${ws.sshd.port}`);
  assert.equal(await dialog().getByTestId('host-key-old-fingerprint').innerText(), other.fingerprint);
  assert.equal(await dialog().getByTestId('host-key-fingerprint').innerText(), sshdFingerprint());
  assert.equal(await dialog().getByTestId('host-key-place').innerText(), `${KNOWN_HOSTS}:${line}`);
  await dialog().screenshot({ path: join(ws.shots, 'host-key-changed.png') });

  await dialog().getByTestId('host-key-close').click();
  await ws.page.getByTestId('pane-subtitle').filter({ hasText: '主机密钥已改变' }).waitFor({ timeout: 10000 });
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(calls('ssh_connect'), before, 'a changed key was connected to');
  assert.equal(await status(), 'error');
  await closeTabs();

  // Deleting the old entry (once confirmed) starts over: the new key is a first contact.
  await openTab();
  await dialog().waitFor({ state: 'visible', timeout: LOGIN_MS });
  await dialog().getByTestId('host-key-forget').click();
  const box = ws.page.locator('.el-message-box');
  await box.waitFor({ state: 'visible' });
  assert.ok((await box.innerText()).includes(`第 ${line} 行删除 127.0.0.1:${ws.sshd.port} 的旧记录`));
  await box.getByRole('button', { name: '删除' }).click();
  await waitFor(async () => (await dialog().getAttribute('data-kind')) === 'first-contact', LOGIN_MS, 'a first contact');
  assert.deepEqual(entryLines(), []);
  assert.ok(!readFileSync(KNOWN_HOSTS, 'utf8').includes(other.pub.split(' ')[1]));
  await dialog().getByTestId('host-key-accept').click();
  await waitFor(async () => (await status()) === 'connected', LOGIN_MS, 'connected');

  // Recorded hashed, once.
  const lines = entryLines();
  assert.equal(lines.length, 1);
  const recorded = readFileSync(KNOWN_HOSTS, 'utf8').split('\n')[lines[0] - 1];
  assert.match(recorded, /^\|1\|[^ ]+ ssh-ed25519 AAAA/);
});

test('a key accepted before is known: the next tab asks nothing', async (t) => {
  const why = await unable();
  if (why) return t.skip(why);
  const accepted = calls('ssh_host_key_accept');
  await openTab();
  await waitFor(async () => (await tabs().count()) === 2, 10000, 'a second tab');
  await waitFor(async () => (await status(1)) === 'connected', LOGIN_MS, 'the second tab connected');
  assert.equal(await dialog().isVisible(), false);
  assert.equal(calls('ssh_host_key_accept'), accepted);
  assert.equal(entryLines().length, 1);
});
