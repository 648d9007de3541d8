// Cancelling transfers from their cards, in Debian's Chromium against browser mode and the private
// sshd: a large upload stopped while it is sent leaves nothing in the shell's folder and no
// temporary file in the server's /tmp, and the rest of its batch is not sent; a large folder
// download stopped while it is packed, and one stopped while it is fetched, leave no archive on
// either side and nothing unpacked. Each ends with a yellow 已取消 line. An upload of a page that
// was closed stops once the page's grace is out, and leaves no temporary file either, nor does one
// that ended within the grace of a page that never came back; a folder whose tab is closed while
// it is packed leaves no archive beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readdirSync, realpathSync, rmSync, statSync, truncateSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, startBackend, useWorkspace, waitFor } from './support.mjs';

// Large enough to be still moving when the button is pressed, on a fast loopback too.
const BIG = 320 * 1024 * 1024;

const ws = useWorkspace('quon-cancel-');

// Random bytes, so that nothing on the way can make them smaller.
function writeRandom(path, size) {
  const fd = openSync(path, 'w');
  try {
    for (let left = size; left > 0; ) {
      const n = Math.min(left, 8 * 1024 * 1024);
      writeSync(fd, randomBytes(n));
      left -= n;
    }
  } finally {
    closeSync(fd);
  }
}

const pane = () => ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"]`);

async function shot(name) {
  await ws.page.screenshot({ path: join(ws.dir.path, name) });
  if (process.env.QUON_E2E_SHOTS) await ws.page.screenshot({ path: join(process.env.QUON_E2E_SHOTS, name) });
}

// The line's first span carries its colour: yellow is SGR 33 (or its bright form).
async function lineColour(text) {
  return ws.page
    .locator(`[data-testid="terminal-${ws.tabId}"] .xterm-rows > div`, { hasText: text })
    .last()
    // The line may share its row with a prompt drawn before it: the colour is the line's own span's.
    .locator('span', { hasText: '已取消' })
    .first()
    .getAttribute('class');
}

test('connect and stand in a fresh folder', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  ws.remoteDir = join(realpathSync(ws.sshd.home), `cancel-${process.pid}`);
  mkdirSync(ws.remoteDir);
  execFileSync('chown', [`${ws.sshd.user}:`, ws.remoteDir]);
  ws.tabId = await connectNewServer(ws.page, ws.sshd, '取消-1');
});

test('an upload cancelled from its card: nothing in the folder, no temporary file, the rest not sent', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const folder = await ws.cdIntoNew('up');
  const stamp = `${process.pid}-${Date.now()}`;
  const big = join(ws.dir.path, `big-${stamp}.bin`);
  const next = join(ws.dir.path, `next-${stamp}.txt`);
  writeRandom(big, BIG);
  writeFileSync(next, 'not sent\n');
  const staged = () => readdirSync('/tmp').filter((n) => n.startsWith('.quon-upload-') && n.includes(stamp));

  ws.answer({ paths: [big, next] });
  await pane().getByTestId('pane-upload').click();
  const card = ws.page.getByTestId('upload-card');
  // Sending: the backend reports bytes and its temporary file exists.
  await waitFor(async () => (await card.getAttribute('data-status').catch(() => null)) === 'progress', 30000, 'upload moving');
  await waitFor(() => staged().length === 1, 10000, 'temporary file on the server');
  const button = card.getByTestId('upload-card-cancel');
  await button.waitFor({ state: 'visible' });
  await card.screenshot({ path: join(ws.dir.path, 'upload-card-cancel.png') });
  if (process.env.QUON_E2E_SHOTS) await card.screenshot({ path: join(process.env.QUON_E2E_SHOTS, 'upload-card-cancel.png') });
  await button.click();

  await waitFor(async () => (await ws.terminalText()).includes('[upload] 已取消'), 30000, 'cancelled line');
  await shot('upload-cancelled.png');
  const text = await ws.terminalText();
  assert.ok(!text.includes('已完成'), text);
  assert.ok(!text.includes(`next-${stamp}.txt -> 当前目录`), 'the second file was started');
  assert.ok(!text.includes('上传失败'), text);
  assert.match((await lineColour('[upload] 已取消')) ?? '', /xterm-fg-(3|11)\b/);
  assert.equal(await card.getAttribute('data-status'), 'cancelled');
  await card.waitFor({ state: 'hidden', timeout: 10000 });

  assert.deepEqual(readdirSync(folder), [], 'something landed in the shell folder');
  assert.deepEqual(staged(), [], 'a temporary file stayed in /tmp');
  // The shell is still there and answers.
  await ws.typeLine('echo alive-$((6*7))');
  await waitFor(async () => /^alive-42\s*$/m.test(await ws.terminalText()), 10000, 'shell answers');
});

const dialog = () => ws.page.getByTestId('remote-browser');

// Starts the download of `source` into a new local folder and answers that folder.
async function startDownload(source, localName) {
  const local = join(ws.dir.path, localName);
  mkdirSync(local);
  ws.answer({ dialog: 'folder', path: local });
  await pane().getByTestId('pane-download').click();
  await dialog().waitFor({ state: 'visible', timeout: 10000 });
  await waitFor(async () => (await dialog().getByTestId('remote-browser-row').count()) > 0, 10000, 'listing');
  await dialog().getByTestId('remote-browser-path').fill(source);
  await dialog().getByTestId('remote-browser-next').click();
  return local;
}

const archivesIn = (folder) => readdirSync(folder).filter((n) => n.startsWith('.quon-download-'));

test('a folder download cancelled while it is packed: no fetch, no archive left', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const source = join(ws.remoteDir, 'big folder');
  mkdirSync(source);
  writeRandom(join(source, 'data.bin'), BIG);
  writeFileSync(join(source, 'small.txt'), 'small\n');
  execFileSync('chown', ['-R', `${ws.sshd.user}:`, source]);
  // The browser opens where the shell stands.
  await ws.typeLine(`cd ${ws.remoteDir} && clear && echo back-$((40+2))`);
  await waitFor(async () => /^back-42\s*$/m.test(await ws.terminalText()), 10000, 'cd back');

  const local = await startDownload(source, 'during-pack');
  const card = ws.page.getByTestId('download-card');
  await waitFor(async () => (await card.innerText().catch(() => '')).includes('正在远端打包'), 15000, 'packing');
  // tar is at work: its archive is growing beside the source.
  await waitFor(() => archivesIn(ws.remoteDir).length === 1, 15000, 'archive being packed');
  await card.getByTestId('download-card-cancel').click();
  await waitFor(async () => (await card.innerText().catch(() => '')).includes('正在取消'), 5000, 'cancelling shown');

  await waitFor(async () => (await ws.terminalText()).includes('[download] 已取消'), 120000, 'cancelled line');
  const text = await ws.terminalText();
  assert.ok(!text.includes('pack ok'), 'the fetch was started');
  assert.deepEqual(archivesIn(ws.remoteDir), [], 'the remote archive stayed');
  assert.deepEqual(readdirSync(local), [], 'something reached the local folder');
  await card.waitFor({ state: 'hidden', timeout: 10000 });
});

test('a folder download cancelled while it is fetched: no archive on either side, nothing unpacked', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const source = join(ws.remoteDir, 'big folder');
  // The last test's 已取消 line must not stand for this one's.
  await ws.typeLine('clear && echo fetch-$((40+2))');
  await waitFor(async () => /^fetch-42\s*$/m.test(await ws.terminalText()), 10000, 'screen cleared');
  const local = await startDownload(source, 'during-fetch');
  const card = ws.page.getByTestId('download-card');
  // Fetching: the local archive is being written.
  await waitFor(
    () => archivesIn(local).some((n) => statSync(join(local, n)).size > 0),
    180000,
    'local archive growing',
  );
  const button = card.getByTestId('download-card-cancel');
  await button.waitFor({ state: 'visible' });
  await card.screenshot({ path: join(ws.dir.path, 'download-card-cancel.png') });
  if (process.env.QUON_E2E_SHOTS) await card.screenshot({ path: join(process.env.QUON_E2E_SHOTS, 'download-card-cancel.png') });
  await button.click();

  // This download's own line: it follows its pack line.
  const cancelledAfterPack = (t) => t.slice(t.lastIndexOf('pack ok')).includes('[download] 已取消');
  await waitFor(async () => cancelledAfterPack(await ws.terminalText()), 30000, 'cancelled line');
  await shot('download-cancelled.png');
  const text = await ws.terminalText();
  assert.ok(text.includes('pack ok'), text);
  assert.ok(!text.includes('下载失败'), text);
  assert.ok(!text.includes('[download] 已完成'), text);
  assert.deepEqual(readdirSync(local), [], 'an archive or unpacked files stayed locally');
  assert.deepEqual(archivesIn(ws.remoteDir), [], 'the remote archive stayed');
  // The rows are redrawn as output arrives: look until the line's row is drawn.
  await waitFor(async () => /xterm-fg-(3|11)\b/.test((await lineColour('[download] 已取消')) ?? ''), 10000, 'yellow cancelled line');
  await card.waitFor({ state: 'hidden', timeout: 10000 });
});

// A backend of its own for a page that goes away for good, its grace `graceMs`, and a sparse
// file of `size` bytes (nothing on the local disk) that the page's next pick answers.
async function awayPageBackend(tag, size, graceMs) {
  const stamp = `${tag}-${process.pid}-${Date.now()}`;
  const file = join(ws.dir.path, `${stamp}.bin`);
  closeSync(openSync(file, 'w'));
  truncateSync(file, size);
  const picks = join(ws.dir.path, `answers-${stamp}.json`);
  writeFileSync(picks, JSON.stringify([{ paths: [file] }]));
  const backend = await startBackend({ args: ['--dialog-answers', picks], env: { QUON_PAGE_GRACE_MS: String(graceMs) } });
  return {
    backend,
    // The upload's temporary files in the server's /tmp, and the size of one (-1: gone).
    staged: () => readdirSync('/tmp').filter((n) => n.startsWith('.quon-upload-') && n.includes(stamp)),
    sizeOf: (name) => {
      try {
        return statSync(join('/tmp', name)).size;
      } catch {
        return -1;
      }
    },
    // The backend's ssh clients: the page's terminal while it lasts.
    terminals: () => spawnSync('pgrep', ['-P', String(backend.proc.pid), '-x', 'ssh'], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean),
  };
}

// Opens a page on a backend of its own (awayPageBackend), connects a terminal, starts the upload
// of the picked file and closes the page; then runs `steps(away, release)`. Once the upload's bytes
// arrive the server is held still (every process of its connections), so the page is surely closed
// before the upload ends, however fast the loopback; `release` lets the server go on.
async function uploadFromClosedPage(tag, size, graceMs, name, steps) {
  const away = await awayPageBackend(tag, size, graceMs);
  const { backend, staged, sizeOf, terminals } = away;
  let held = false;
  try {
    const other = await ws.browser.newPage({ viewport: { width: 1400, height: 900 } });
    await other.goto(backend.url);
    await other.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
    const otherTab = await connectNewServer(other, ws.sshd, name);
    assert.equal(terminals().length, 1, "the page's terminal runs ssh");
    await other.locator(`[data-testid="pane"][data-tab-id="${otherTab}"]`).getByTestId('pane-upload').click();
    await waitFor(() => staged().some((n) => sizeOf(n) > 0), 30000, 'the upload moving');
    held = ws.sshd.signalConnections('STOP') > 0;
    await other.close();
    await steps(away, () => {
      ws.sshd.signalConnections('CONT');
      held = false;
    });
  } finally {
    if (held) ws.sshd.signalConnections('CONT');
    for (const n of staged()) rmSync(join('/tmp', n), { force: true });
    await backend.stop();
  }
  // The other page's shell was held too, and goes on.
  await ws.typeLine('echo still-$((6*7))');
  await waitFor(async () => /^still-42\s*$/m.test(await ws.terminalText()), 15000, 'the shell answers');
}

test('an upload of a page closed for good stops once its grace is out and leaves no temporary file', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // Pages come back within half a second or not at all; far more than can pass before the
  // server is held still.
  const size = 512 << 20;
  await uploadFromClosedPage('closed', size, 500, '关闭-1', async ({ staged, sizeOf, terminals }, release) => {
    // The grace is out when the backend ends the closed page's terminal.
    await waitFor(() => terminals().length === 0, 30000, "the closed page's terminal ended");
    release();
    // Stopped at its next chunk, the upload removes its file; left running, it would end whole.
    await waitFor(() => staged().every((n) => sizeOf(n) < 0 || sizeOf(n) === size), 120000, 'the upload ended');
    await waitFor(() => staged().length === 0, 10000, 'the temporary file removed');
  });
});

test('an upload that ends while its page is away leaves no temporary file once the page is gone for good', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // A grace long enough for the rest of the upload to pass within it.
  const size = 64 << 20;
  await uploadFromClosedPage('away', size, 8000, '离开-1', async ({ staged, sizeOf, terminals }, release) => {
    release();
    // The whole file stands in /tmp while nobody can tell yet whether the page comes back for it
    // (on a machine too busy to end the upload within the grace, it is stopped as above).
    await waitFor(() => staged().some((n) => sizeOf(n) === size) || terminals().length === 0, 60000, 'the upload ended');
    await waitFor(() => terminals().length === 0, 60000, "the gone page's terminal ended");
    await waitFor(() => staged().length === 0, 10000, 'the temporary file removed');
  });
});

// Last: it closes the tab the other tests type into.
test('a folder download whose tab is closed while it is packed leaves no archive beside the source', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const source = join(ws.remoteDir, 'big folder');
  await ws.typeLine(`cd ${ws.remoteDir} && clear && echo here-$((40+2))`);
  await waitFor(async () => /^here-42\s*$/m.test(await ws.terminalText()), 10000, 'cd back');
  await startDownload(source, 'tab-closed');
  await waitFor(() => archivesIn(ws.remoteDir).length === 1, 15000, 'archive being packed');
  const item = ws.page.locator(`[id="tab-${ws.tabId}"]`);
  await item.hover();
  await item.locator('.is-icon-close').click();
  // The session ends, its shell hangs up, tar dies half-way.
  await waitFor(() => archivesIn(ws.remoteDir).length === 0, 30000, 'the partial archive removed');
});
