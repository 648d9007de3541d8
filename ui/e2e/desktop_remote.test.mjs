// The desktop window under Xvfb, driven through WebKitWebDriver in its real web view: a server
// added with the form connects to the private sshd, shows the prompt and answers a command; a
// folder dropped from another X client onto the terminal lands where the shell stands; the upload
// button and the remote browser move files both ways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServerDesktop, startDesktopDriver, startSshd, startXvfb, tempDir, waitFor } from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const missing = !have('Xvfb') ? 'Xvfb is not installed' : !have('WebKitWebDriver') ? 'WebKitWebDriver is not installed' : false;

let x;
let sshd;
let home;
let wd;
let tabId;
let remoteDir;
let answers;

before(async () => {
  if (missing) return;
  x = await startXvfb();
  sshd = await startSshd();
  home = tempDir('quon-desk-');
  answers = join(home.path, 'answers.json');
  writeFileSync(answers, '[]');
  wd = await startDesktopDriver(x.display, home.path, ['--dialog-answers', answers]);
  await waitFor(() => wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
});

after(async () => {
  await wd?.stop();
  if (sshd && !sshd.skip) await sshd.stop();
  await x?.stop();
  home?.remove();
  if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
});

const skipReason = () => missing || (sshd.skip ? `no sshd: ${sshd.skip}` : false);

const terminalText = () =>
  wd.exec(
    'const el = document.querySelector(`[data-testid="terminal-${arguments[0]}"] .xterm-rows`); return el ? el.innerText : "";',
    tabId,
  );

async function typeLine(text) {
  await wd.type(`[data-testid="terminal-${tabId}"] .xterm-helper-textarea`, `${text}\uE007`);
}

test('a server added with the form connects, shows the prompt and answers a command', async (t) => {
  if (skipReason()) return t.skip(skipReason());
  tabId = await connectNewServerDesktop(wd, sshd, 'desk-1');
  await waitFor(async () => /[$#]\s*$/m.test(await terminalText()), 20000, 'shell prompt');
  await typeLine('echo desk-$((6*7))');
  await waitFor(async () => /^desk-42\s*$/m.test(await terminalText()), 10000, 'echo answer');
  // Kept for people to look at: the window as it was.
  const shots = join(ROOT, 'build', 'e2e-artifacts');
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, 'desktop-remote-terminal.png'), await wd.screenshot());
});

test('a folder dropped onto the terminal from another X client lands in the shell folder', async (t) => {
  if (skipReason()) return t.skip(skipReason());
  remoteDir = join(realpathSync(sshd.home), `desk-${process.pid}`);
  await typeLine(`mkdir ${remoteDir} && cd ${remoteDir} && clear && echo at-$((40+2))`);
  await waitFor(async () => /^at-42\s*$/m.test(await terminalText()), 10000, 'cd');
  const tree = join(home.path, 'tree');
  mkdirSync(join(tree, 'sub'), { recursive: true });
  writeFileSync(join(tree, "a b'c.txt"), 'quoted name\n');
  writeFileSync(join(tree, 'sub', 'bin.dat'), Buffer.from(Array.from({ length: 100000 }, (_, i) => (i * 13) % 256)));
  const r = await wd.rect(`[data-testid="terminal-${tabId}"]`);
  const drop = spawnSync(
    '/usr/bin/python3',
    [join(ROOT, 'tests/e2e_xdnd_drop.py'), 'Quon SSH', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), tree],
    { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' },
  );
  assert.equal(drop.status, 0, `drop: ${drop.stdout}${drop.stderr}`);
  await waitFor(async () => (await terminalText()).includes('[upload] 本次共完成 2/2 个文件。'), 30000, 'upload summary');
  assert.deepEqual(readdirSync(join(remoteDir, 'tree')).sort(), ["a b'c.txt", 'sub']);
  assert.equal(readFileSync(join(remoteDir, 'tree', "a b'c.txt"), 'utf8'), 'quoted name\n');
  assert.ok(readFileSync(join(remoteDir, 'tree', 'sub', 'bin.dat')).equals(readFileSync(join(tree, 'sub', 'bin.dat'))));
});

test('the upload button and the remote browser move files both ways', async (t) => {
  if (skipReason()) return t.skip(skipReason());
  const local = join(home.path, 'picked.txt');
  writeFileSync(local, 'picked in the window\n');
  const target = join(home.path, 'downloads');
  mkdirSync(target);
  // Answered in order: the upload picker, then the download folder.
  writeFileSync(answers, JSON.stringify([{ paths: [local] }, { dialog: 'folder', path: target }]));
  await typeLine('clear');
  await wd.click(`[data-testid="pane"][data-tab-id="${tabId}"] [data-testid="pane-upload"]`);
  await waitFor(async () => (await terminalText()).includes('[upload] 已完成：./picked.txt'), 30000, 'upload done');
  assert.equal(readFileSync(join(remoteDir, 'picked.txt'), 'utf8'), 'picked in the window\n');

  await wd.click(`[data-testid="pane"][data-tab-id="${tabId}"] [data-testid="pane-download"]`);
  const row = '[data-testid="remote-browser"] [data-testid="remote-browser-row"][data-name="picked.txt"]';
  await waitFor(() => wd.exec(`return !!document.querySelector('${row}')`), 15000, 'listing at the shell folder');
  // The dialog may still be opening: click until the file's path is in the path field.
  await waitFor(
    async () => {
      await wd.click(row);
      return wd.exec(
        'return document.querySelector(\'[data-testid="remote-browser-path"]\').value === arguments[0]',
        join(remoteDir, 'picked.txt'),
      );
    },
    10000,
    'file selected',
  );
  await wd.click('[data-testid="remote-browser"] [data-testid="remote-browser-next"]');
  await waitFor(async () => (await terminalText()).replace(/\n/g, '').includes(`已完成：${target}`), 30000, 'download done');
  assert.deepEqual(readdirSync(target), ['picked.txt']);
  assert.equal(readFileSync(join(target, 'picked.txt'), 'utf8'), 'picked in the window\n');
  assert.equal(readdirSync(remoteDir).filter((n) => n.startsWith('.quon-download-')).length, 0);
});
