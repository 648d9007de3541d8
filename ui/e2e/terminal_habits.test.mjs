// The habits people bring from other terminals, in Debian's Chromium against browser mode and the
// private sshd: file actions type nothing into vim or a running command; the upload card names
// the file, not its temporary name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, startWorkspace, waitFor } from './support.mjs';

let ws;
let sshd;
let dir;
let answers;
let page;
let remoteDir;
let tabId;

before(async () => {
  ws = await startWorkspace('quon-habits-');
  ({ sshd, dir, answers, page } = ws);
});

after(async () => {
  await ws?.stop();
  if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
});

const noSshd = () => (sshd.skip ? `no sshd: ${sshd.skip}` : false);
const terminal = () => page.locator(`[data-testid="terminal-${tabId}"]`);
const paneButton = (name) => page.locator(`[data-testid="pane"][data-tab-id="${tabId}"] [data-testid="pane-${name}"]`);

async function terminalText() {
  return terminal().locator('.xterm-rows').innerText().catch(() => '');
}

async function typeLine(text) {
  await terminal().click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function shellSays(pattern, what, ms = 10000) {
  await waitFor(async () => pattern.test(await terminalText()), ms, what);
}

// A notice that must come at once: the refusal needs no reply from anywhere.
async function noticeAtOnce(text) {
  const started = Date.now();
  await page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 10000 });
  const took = Date.now() - started;
  // The folder probe gives up after 3000 ms; a notice well before that is the refusal.
  assert.ok(took < 2000, `"${text}" took ${took} ms`);
  await page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()));
}

const given = [];
function answerPick(paths) {
  given.push({ paths });
  writeFileSync(answers, JSON.stringify(given));
}

// Leftover temporary uploads of `name` in the server's /tmp.
const stagedUploads = (name) => readdirSync('/tmp').filter((f) => f.startsWith('.quon-upload-') && f.endsWith(`-${name}`));

const PROBE_REFUSED = '未能获取当前目录，请在普通 shell 提示符下重试';
const UPLOAD_REFUSED = '上传失败：写入当前目录超时，请确认 shell 当前状态';

test('connect and stand in a fresh folder', async (t) => {
  if (noSshd()) return t.skip(noSshd());
  remoteDir = join(realpathSync(sshd.home), `habits-${process.pid}`);
  mkdirSync(remoteDir);
  writeFileSync(join(remoteDir, 'notes.txt'), 'first line\nsecond line\n');
  execFileSync('chown', ['-R', `${sshd.user}:`, remoteDir]);
  tabId = await connectNewServer(page, sshd, '习惯-1');
  await typeLine(`cd ${remoteDir} && echo in-$((40+2))`);
  await shellSays(/^in-42\s*$/m, 'cd done');
});

test('with vim open, download and upload type nothing into it and say so at once', async (t) => {
  if (noSshd()) return t.skip(noSshd());
  const local = join(dir.path, 'vim-up.txt');
  writeFileSync(local, 'never uploaded\n');
  await typeLine('vim -n notes.txt');
  await shellSays(/"notes\.txt" 2L/, 'vim open');
  const screen = await terminalText();

  await paneButton('download').click();
  await noticeAtOnce(PROBE_REFUSED);
  answerPick([local]);
  await paneButton('upload').click();
  await noticeAtOnce(UPLOAD_REFUSED);
  assert.equal(await page.getByTestId('remote-browser').isVisible(), false);
  assert.equal(await page.getByTestId('upload-card').isVisible(), false);
  assert.equal(await terminalText(), screen);
  assert.deepEqual(stagedUploads('vim-up.txt'), []);

  // Whatever had reached vim would now be in its buffer (or have started a recording).
  await terminal().click();
  await page.keyboard.type(':wq');
  await page.keyboard.press('Enter');
  await typeLine('echo vim-closed-$((40+2))');
  await shellSays(/^vim-closed-42\s*$/m, 'vim closed');
  assert.equal(readFileSync(join(remoteDir, 'notes.txt'), 'utf8'), 'first line\nsecond line\n');
});

test('with a command running in bash, download and upload wait for nothing and type nothing', async (t) => {
  if (noSshd()) return t.skip(noSshd());
  const local = join(dir.path, 'busy-up.txt');
  writeFileSync(local, 'never uploaded\n');
  await typeLine('clear; echo sleeping-$((40+2)); sleep 30; echo woke-$((40+2))');
  // Printed once the command runs: bash has turned bracketed paste off by then.
  await shellSays(/^sleeping-42\s*$/m, 'sleep started');

  await paneButton('download').click();
  await noticeAtOnce(PROBE_REFUSED);
  answerPick([local]);
  await paneButton('upload').click();
  await noticeAtOnce(UPLOAD_REFUSED);
  assert.deepEqual(stagedUploads('busy-up.txt'), []);

  await terminal().click();
  await page.keyboard.press('Control+C');
  await typeLine('echo back-$((40+2))');
  await shellSays(/^back-42\s*$/m, 'prompt back');
  const text = await terminalText();
  assert.doesNotMatch(text, /woke-42|__quon|QUON/);

  // At the prompt the same button works.
  await paneButton('download').click();
  await page.getByTestId('remote-browser').waitFor({ state: 'visible', timeout: 10000 });
  await waitFor(
    async () => (await page.getByTestId('remote-browser-cwd').innerText()) === `当前目录：${remoteDir}`,
    10000,
    'browser at the shell folder',
  );
  await page.getByTestId('remote-browser-cancel').click();
  await page.getByTestId('remote-browser').waitFor({ state: 'hidden' });
});

test('the upload card names the file, never its temporary name', async (t) => {
  if (noSshd()) return t.skip(noSshd());
  const local = join(dir.path, 'card name.bin');
  writeFileSync(local, Buffer.alloc(3 << 20, 7));
  await page.evaluate(() => {
    window.__cardNames = [];
    new MutationObserver(() => {
      const name = document.querySelector('[data-testid="upload-card"] .upload-card-name');
      if (name) window.__cardNames.push(name.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  answerPick([local]);
  await paneButton('upload').click();
  await shellSays(/已完成：\.\/card name\.bin/, 'upload done', 30000);
  const names = await page.evaluate(() => window.__cardNames);
  assert.ok(names.length > 0);
  assert.deepEqual([...new Set(names)], ['card name.bin']);
  assert.equal(readFileSync(join(remoteDir, 'card name.bin')).length, 3 << 20);
});
