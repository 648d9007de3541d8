// The desktop window under Xvfb, driven through WebKitWebDriver in its real web view: a server
// added with the form connects to the private sshd, shows the prompt and answers a command; a
// folder dropped from another X client onto the terminal lands where the shell stands; the upload
// button and the remote browser move files both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServerDesktop, useDesktopWorkspace, waitFor } from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const desk = useDesktopWorkspace('quon-desk-', { answers: true });

test('a server added with the form connects, shows the prompt and answers a command', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  desk.tabId = await connectNewServerDesktop(desk.wd, desk.sshd, 'desk-1');
  await waitFor(async () => /[$#]\s*$/m.test(await desk.terminalText()), 20000, 'shell prompt');
  await desk.typeLine('echo desk-$((6*7))');
  await waitFor(async () => /^desk-42\s*$/m.test(await desk.terminalText()), 10000, 'echo answer');
  // Kept for people to look at: the window as it was.
  writeFileSync(join(desk.shots, 'desktop-remote-terminal.png'), await desk.wd.screenshot());
});

test('a folder dropped onto the terminal from another X client lands in the shell folder', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  desk.remoteDir = join(realpathSync(desk.sshd.home), `desk-${process.pid}`);
  await desk.typeLine(`mkdir ${desk.remoteDir} && cd ${desk.remoteDir} && clear && echo at-$((40+2))`);
  await waitFor(async () => /^at-42\s*$/m.test(await desk.terminalText()), 10000, 'cd');
  const tree = join(desk.home.path, 'tree');
  mkdirSync(join(tree, 'sub'), { recursive: true });
  writeFileSync(join(tree, "a b'c.txt"), 'quoted name\n');
  writeFileSync(join(tree, 'sub', 'bin.dat'), Buffer.from(Array.from({ length: 100000 }, (_, i) => (i * 13) % 256)));
  const r = await desk.wd.rect(`[data-testid="terminal-${desk.tabId}"]`);
  const drop = spawnSync(
    '/usr/bin/python3',
    [join(ROOT, 'tests/e2e_xdnd_drop.py'), 'Quon SSH', String(Math.round(r.x + r.width / 2)), String(Math.round(r.y + r.height / 2)), tree],
    { env: { ...process.env, DISPLAY: desk.x.display }, encoding: 'utf8' },
  );
  assert.equal(drop.status, 0, `drop: ${drop.stdout}${drop.stderr}`);
  await waitFor(async () => (await desk.terminalText()).includes('[upload] 本次共完成 2/2 个文件。'), 30000, 'upload summary');
  assert.deepEqual(readdirSync(join(desk.remoteDir, 'tree')).sort(), ["a b'c.txt", 'sub']);
  assert.equal(readFileSync(join(desk.remoteDir, 'tree', "a b'c.txt"), 'utf8'), 'quoted name\n');
  assert.ok(readFileSync(join(desk.remoteDir, 'tree', 'sub', 'bin.dat')).equals(readFileSync(join(tree, 'sub', 'bin.dat'))));
});

test('the upload button and the remote browser move files both ways', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  const local = join(desk.home.path, 'picked.txt');
  writeFileSync(local, 'picked in the window\n');
  const target = join(desk.home.path, 'downloads');
  mkdirSync(target);
  // Answered in order: the upload picker, then the download folder.
  writeFileSync(desk.answers, JSON.stringify([{ paths: [local] }, { dialog: 'folder', path: target }]));
  await desk.typeLine('clear');
  await desk.wd.click(`[data-testid="pane"][data-tab-id="${desk.tabId}"] [data-testid="pane-upload"]`);
  await waitFor(async () => (await desk.terminalText()).includes('[upload] 已完成：./picked.txt'), 30000, 'upload done');
  assert.equal(readFileSync(join(desk.remoteDir, 'picked.txt'), 'utf8'), 'picked in the window\n');

  await desk.wd.click(`[data-testid="pane"][data-tab-id="${desk.tabId}"] [data-testid="pane-download"]`);
  const row = '[data-testid="remote-browser"] [data-testid="remote-browser-row"][data-name="picked.txt"]';
  await waitFor(() => desk.wd.exec(`return !!document.querySelector('${row}')`), 15000, 'listing at the shell folder');
  // The dialog may still be opening: click until the file's path is in the path field.
  await waitFor(
    async () => {
      await desk.wd.click(row);
      return desk.wd.exec(
        'return document.querySelector(\'[data-testid="remote-browser-path"]\').value === arguments[0]',
        join(desk.remoteDir, 'picked.txt'),
      );
    },
    10000,
    'file selected',
  );
  await desk.wd.click('[data-testid="remote-browser"] [data-testid="remote-browser-next"]');
  await waitFor(async () => (await desk.terminalText()).replace(/\n/g, '').includes(`已完成：${target}`), 30000, 'download done');
  assert.deepEqual(readdirSync(target), ['picked.txt']);
  assert.equal(readFileSync(join(target, 'picked.txt'), 'utf8'), 'picked in the window\n');
  assert.equal(readdirSync(desk.remoteDir).filter((n) => n.startsWith('.quon-download-')).length, 0);
});
