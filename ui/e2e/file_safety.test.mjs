// Names, paths and modes of remote files as a person meets them, in Debian's Chromium against
// browser mode and the private sshd: the port field refuses what is out of range, uploads take
// names literally and never write through a folder, the moved files get the user's umask, the
// download of a folder named like an option works, its archive is owner-only and goes when the
// download fails, and the remote browser types only absolute paths.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectedRemoteTab, useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-fs-');
let home;
const homeSub = `fs-sub-${process.pid}`;

after(() => {
  if (home) rmSync(join(home, homeSub), { recursive: true, force: true });
});

function chownToLogin(path) {
  execFileSync('chown', ['-R', `${ws.sshd.user}:`, path]);
}

test('the port field refuses 0 and 65536 with its range instead of clamping', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await ws.page.getByTestId('empty-add').click();
  const form = ws.page.getByTestId('server-form');
  await form.getByTestId('form-name').fill('安全-1');
  await form.getByTestId('form-host').fill('127.0.0.1');
  await form.getByTestId('form-username').fill(ws.sshd.user);
  await form.getByTestId('form-password').fill(ws.sshd.password);
  const port = form.locator('.el-input-number input');
  for (const typed of ['0', '65536']) {
    await port.fill(typed);
    await port.blur();
    await form.getByTestId('form-submit').click();
    await form.getByText('端口范围 1-65535').waitFor({ timeout: 5000 });
    assert.equal(await port.inputValue(), typed); // not clamped
    assert.ok(await form.isVisible());
  }
  await ws.page.screenshot({ path: join(ws.dir.path, 'port-range.png') });
  assert.equal(await ws.page.getByTestId('server-card').count(), 0);

  await port.fill(String(ws.sshd.port));
  await port.blur();
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden' });
  await ws.page.getByTestId('server-card').filter({ hasText: '安全-1' }).dblclick();
  ws.tabId = await connectedRemoteTab(ws.page);

  home = realpathSync(ws.sshd.home);
  ws.remoteDir = join(home, `fs-${process.pid}`);
  mkdirSync(ws.remoteDir);
  chownToLogin(ws.remoteDir);
  await ws.page.locator(`[data-testid="terminal-${ws.tabId}"]`).click();
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText()), 10000, 'prompt');
});

test('uploads land under their literal names, refuse a folder target and follow the umask', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const cwd = join(ws.remoteDir, 'up');
  mkdirSync(join(cwd, 'report.txt'), { recursive: true });
  writeFileSync(join(cwd, 'a'), 'mine');
  chownToLogin(cwd);
  const local = join(ws.dir.path, 'local');
  mkdirSync(join(local, 'drop'), { recursive: true });
  writeFileSync(join(local, 'drop', '..\\..\\x'), 'backslashes');
  writeFileSync(join(local, ' a'), 'blank');
  writeFileSync(join(local, 'report.txt'), 'report');

  await ws.shellIn(cwd, 'in-up');
  await ws.typeLine('umask 027');
  ws.answer({ paths: [join(local, 'drop'), join(local, ' a'), join(local, 'report.txt')] });
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-upload"]`).click();
  await waitFor(async () => (await ws.terminalText()).includes('[upload] 本次完成 2/3 个文件，失败 1 个。'), 30000, 'summary');
  await ws.page.screenshot({ path: join(ws.dir.path, 'upload-names.png') });

  assert.equal(readFileSync(join(cwd, 'drop', '..\\..\\x'), 'utf8'), 'backslashes');
  assert.equal(readFileSync(join(cwd, ' a'), 'utf8'), 'blank');
  assert.equal(readFileSync(join(cwd, 'a'), 'utf8'), 'mine');
  assert.ok(!existsSync(join(ws.remoteDir, 'x')) && !existsSync(join(home, 'x')));
  for (const landed of [join(cwd, 'drop', '..\\..\\x'), join(cwd, ' a')]) {
    assert.equal(statSync(landed).mode & 0o777, 0o640, landed);
  }
  // The folder was not written into; the temporary file stays, owner-only, and is named.
  assert.deepEqual(readdirSync(join(cwd, 'report.txt')), []);
  const text = (await ws.terminalText()).replace(/\n/g, '');
  const m = /已存在同名文件夹「report\.txt」。临时文件：(\/tmp\/\.quon-upload-[0-9a-f-]+-report\.txt)/.exec(text);
  assert.ok(m, text);
  assert.equal(readFileSync(m[1], 'utf8'), 'report');
  assert.equal(statSync(m[1]).mode & 0o777, 0o600);
  rmSync(m[1]);
  await ws.typeLine('umask 022');
});

const dialog = () => ws.page.getByTestId('remote-browser');
const row = (name) => dialog().locator(`[data-testid="remote-browser-row"][data-name="${name}"]`);

async function openBrowser() {
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-download"]`).click();
  await dialog().waitFor({ state: 'visible', timeout: 10000 });
}

async function goTo(path) {
  await dialog().getByTestId('remote-browser-path').fill(path);
  await dialog().getByTestId('remote-browser-path').press('Enter');
}

test('a folder named like an option downloads under its own name', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const src = join(ws.remoteDir, 'down', '-x dir');
  mkdirSync(src, { recursive: true });
  writeFileSync(join(src, 'f.txt'), 'option-like');
  chownToLogin(join(ws.remoteDir, 'down'));
  await ws.shellIn(join(ws.remoteDir, 'down'), 'in-down');
  const local = join(ws.dir.path, 'got');
  mkdirSync(local);
  ws.answer({ dialog: 'folder', path: local });
  await openBrowser();
  await row('-x dir').waitFor({ timeout: 10000 });
  await dialog().getByTestId('remote-browser-path').fill(src);
  await dialog().getByTestId('remote-browser-next').click();
  await waitFor(async () => (await ws.terminalText()).includes(`已完成：${local}`), 30000, 'download done');
  assert.deepEqual(readdirSync(local), ['-x dir']);
  assert.equal(readFileSync(join(local, '-x dir', 'f.txt'), 'utf8'), 'option-like');
});

test('the archive of a private folder is owner-only, and a failed download removes it', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const parent = join(ws.remoteDir, 'priv');
  mkdirSync(join(parent, 'secret'), { recursive: true });
  writeFileSync(join(parent, 'secret', 'key'), 'k');
  chownToLogin(parent);
  execFileSync('chmod', ['0700', join(parent, 'secret')]);
  await ws.shellIn(parent, 'in-priv');
  // The shell's tar notes the archive's mode once it is written: the failed download below
  // removes the archive soon after.
  const modeLog = join(parent, 'mode.log');
  await ws.typeLine(
    `tar() { command tar "$@" && for a; do case $a in *.quon-download-*) stat -c %a -- "$a" > '${modeLog}';; esac; done; }`,
  );
  // A target below a file cannot be made: the download fails after packing.
  const blocker = join(ws.dir.path, 'blocker');
  writeFileSync(blocker, '');
  ws.answer({ dialog: 'folder', path: join(blocker, 'sub') });
  await openBrowser();
  await dialog().getByTestId('remote-browser-path').fill(join(parent, 'secret'));
  await dialog().getByTestId('remote-browser-next').click();
  await waitFor(async () => (await ws.terminalText()).includes('下载失败'), 30000, 'download failed');
  await waitFor(() => !readdirSync(parent).some((n) => n.startsWith('.quon-download-')), 30000, 'archive removed');
  assert.equal(readFileSync(modeLog, 'utf8'), '600\n');
  await ws.typeLine('unset -f tar');
});

// The shell stands in A; the browser goes to B and then to a path typed relative to where it
// stands. A folder of the same name exists in A and in the login's home: only B's is touched.
test('a path typed relative in the browser is listed and deleted where the browser stands', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const a = join(ws.remoteDir, 'A');
  const b = join(ws.remoteDir, 'B');
  for (const base of [a, b, home]) {
    mkdirSync(join(base, homeSub, 'victim'), { recursive: true });
    writeFileSync(join(base, homeSub, 'victim', 'f'), base);
  }
  chownToLogin(ws.remoteDir);
  chownToLogin(join(home, homeSub));
  await ws.shellIn(a, 'in-a');
  await openBrowser();
  await goTo(b);
  await waitFor(async () => (await dialog().getByTestId('remote-browser-cwd').innerText()) === `当前目录：${b}`, 10000, 'at B');
  await goTo(homeSub);
  await waitFor(
    async () => (await dialog().getByTestId('remote-browser-cwd').innerText()) === `当前目录：${join(b, homeSub)}`,
    10000,
    'at B/sub',
  );
  assert.equal(await dialog().getByTestId('remote-browser-path').inputValue(), join(b, homeSub));
  await row('victim').click({ button: 'right' });
  await ws.page.getByTestId('remote-browser-menu-delete').click();
  await ws.page.locator('.el-message-box').getByRole('button', { name: '删除' }).click();
  await ws.page.locator('.el-message', { hasText: '已删除' }).first().waitFor({ timeout: 15000 });
  assert.ok(!existsSync(join(b, homeSub, 'victim')));
  assert.equal(readFileSync(join(a, homeSub, 'victim', 'f'), 'utf8'), a);
  assert.equal(readFileSync(join(home, homeSub, 'victim', 'f'), 'utf8'), home);
  await dialog().getByTestId('remote-browser-cancel').click();
});
