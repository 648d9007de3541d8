// Uploads as a person makes them, in Debian's Chromium against browser mode and the private sshd:
// a folder tree picked with the upload button and the same tree dropped onto the terminal land in
// the folder the shell stands in, byte for byte; a batch with one failing file ends with the
// yellow summary; an upload whose answer is lost with the page's connection still lands once the
// page is back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { connectNewServer, openServerTab, relayPageSocket, useWorkspace, waitFor } from './support.mjs';

let tree;
const ws = useWorkspace('quon-up-', {
  prepare({ dir }) {
    tree = join(dir.path, 'tree');
    mkdirSync(join(tree, 'sub', 'deeper'), { recursive: true });
    writeFileSync(join(tree, "a b'c.txt"), 'quoted name\n');
    writeFileSync(join(tree, 'sub', 'bin.dat'), Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7 + (i >> 8)) % 256)));
    writeFileSync(join(tree, 'sub', 'deeper', '说明.txt'), '远程文件\n');
    writeFileSync(join(tree, 'sub', 'empty.txt'), '');
  },
});

function filesBelow(root) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else out.push(relative(root, join(d, e.name)));
    }
  };
  walk(root);
  return out.sort();
}

function assertSameTree(landed) {
  assert.deepEqual(filesBelow(landed), filesBelow(tree));
  for (const rel of filesBelow(tree)) {
    assert.ok(readFileSync(join(landed, rel)).equals(readFileSync(join(tree, rel))), rel);
  }
}

async function pickAndUpload(paths) {
  ws.answer({ paths });
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-upload"]`).click();
}

test('connect and stand in a fresh folder', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  ws.remoteDir = join(realpathSync(ws.sshd.home), `up-${process.pid}`);
  mkdirSync(ws.remoteDir);
  execFileSync('chown', [`${ws.sshd.user}:`, ws.remoteDir]);
  ws.tabId = await connectNewServer(ws.page, ws.sshd, '上传-1');
  await ws.typeLine(`cd ${ws.remoteDir}`);
});

test('a folder tree picked with the upload button lands in the shell folder byte for byte', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const folder = await ws.cdIntoNew('picked');
  await pickAndUpload([tree]);
  await waitFor(async () => (await ws.terminalText()).includes('[upload] 本次共完成 4/4 个文件。'), 30000, 'upload summary');
  assertSameTree(join(folder, 'tree'));
  const text = await ws.terminalText();
  assert.match(text, /\[upload\] 已完成：\.\/tree\/a b'c\.txt/);
  // Each of the page's lines begins a row, also those that come after the prompt the move left.
  const rows = text.split('\n').filter((row) => row.includes('[upload]'));
  assert.equal(rows.filter((row) => row.includes('已完成')).length, 4, text);
  for (const row of rows) assert.ok(row.startsWith('[upload]'), `a line of the page inside a row: ${JSON.stringify(row)}`);
  assert.match(text, /\[upload\] tree\/sub\/bin\.dat -> 当前目录 \(\d\/4\)/);
  // The card goes away by itself once all went well.
  await ws.page.getByTestId('upload-card').waitFor({ state: 'hidden', timeout: 5000 });
  // The picker opens in the picked item's folder next time.
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:uploadLastDir')), ws.dir.path);
});

// A real drag of local paths into the page, as the browser gets it from the desktop: the page
// only sees file contents (folders as directory entries), never the paths.
async function dropPaths(paths, target, { hint = true } = {}) {
  const box = await target.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const cdp = await ws.page.context().newCDPSession(ws.page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  try {
    for (const type of ['dragEnter', 'dragOver']) await cdp.send('Input.dispatchDragEvent', { type, x, y, data });
    if (hint) await ws.page.getByTestId('drop-hint').waitFor({ state: 'visible', timeout: 5000 });
    await cdp.send('Input.dispatchDragEvent', { type: 'drop', x, y, data });
  } finally {
    await cdp.detach();
  }
}

test('the same tree dropped onto the terminal lands where the shell stands, and staging is cleaned', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const folder = await ws.cdIntoNew('dropped');
  // Staging requests the page makes, by batch.
  const batches = new Set();
  const onRequest = (req) => {
    const url = new URL(req.url());
    if (url.pathname === '/stage' && req.method() === 'POST') batches.add(url.searchParams.get('batch'));
  };
  ws.page.on('request', onRequest);
  try {
    // Dropped beside the terminal (on the server list): nothing leaves the browser.
    await dropPaths([tree], ws.page.getByTestId('sidebar'), { hint: false });
    await dropPaths([tree], ws.page.locator(`[data-testid="terminal-${ws.tabId}"]`));
    await waitFor(async () => (await ws.terminalText()).includes('[upload] 本次共完成 4/4 个文件。'), 30000, 'upload summary');
  } finally {
    ws.page.off('request', onRequest);
  }
  assert.equal(batches.size, 1, 'only the drop on the terminal was staged');
  await ws.page.getByTestId('drop-hint').waitFor({ state: 'hidden', timeout: 5000 });
  assertSameTree(join(folder, 'tree'));
  // The staged copies are removed once the upload has ended.
  await waitFor(
    () => readdirSync(ws.stagingDir).every((stage) => readdirSync(join(ws.stagingDir, stage)).length === 0),
    5000,
    'staged files removed',
  );
});

test('a batch where one file fails goes on and ends with the yellow summary', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const folder = await ws.cdIntoNew('partial');
  // A sub-folder the login cannot write to: the move of the file meant for it fails.
  mkdirSync(join(folder, 'locked'));
  const local = join(ws.dir.path, 'partial');
  mkdirSync(join(local, 'locked'), { recursive: true });
  writeFileSync(join(local, 'one.txt'), '1');
  writeFileSync(join(local, 'locked', 'two.txt'), '2');
  writeFileSync(join(local, 'three.txt'), '3');
  await pickAndUpload([join(local, 'one.txt'), join(local, 'locked'), join(local, 'three.txt')]);
  await waitFor(async () => (await ws.terminalText()).includes('[upload] 本次完成 2/3 个文件，失败 1 个。'), 30000, 'yellow summary');
  // Long lines wrap on screen.
  const text = (await ws.terminalText()).replace(/\n/g, '');
  assert.match(text, /\[upload\] 上传失败：Error: 写入当前目录失败，请确认当前 shell 权限或目标目录状态。临时文件：\/tmp\/\.quon-upload-[0-9a-f-]+-two\.txt/);
  assert.equal(readFileSync(join(folder, 'one.txt'), 'utf8'), '1');
  assert.equal(readFileSync(join(folder, 'three.txt'), 'utf8'), '3');
  assert.deepEqual(readdirSync(join(folder, 'locked')), []);
  // The summary line is yellow (SGR 33) in the terminal's buffer.
  const yellow = await ws.page
    .locator(`[data-testid="terminal-${ws.tabId}"] .xterm-rows > div`, { hasText: '本次完成 2/3 个文件' })
    .locator('span')
    .first()
    .getAttribute('class');
  assert.match(yellow ?? '', /xterm-fg-(3|11)\b/);
  await ws.page.getByTestId('upload-card').waitFor({ state: 'hidden', timeout: 6000 });
  // The failed item's temporary file stays in /tmp, as its message says.
  const leftover = /临时文件：(\/tmp\/\.quon-upload-[0-9a-f-]+-two\.txt)/.exec(text)[1];
  assert.equal(readFileSync(leftover, 'utf8'), '2');
  rmSync(leftover);
});

// Last: it reloads the page, with its socket to the backend relayed by the test from then on.
test('an upload whose answer is lost with the page connection still lands once the page is back', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // The relay turns deaf (what the backend sends is lost on the way) at the upload's first
  // progress event, and is broken by the test; new sockets get relays that pass all.
  let armed = false;
  let deaf = false;
  const relay = await relayPageSocket(ws.page, (m) => {
    if (armed && typeof m === 'string' && m.includes('"ssh-upload-progress"')) {
      armed = false;
      deaf = true;
    }
    return deaf;
  });
  await ws.page.reload();
  await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  await waitFor(() => relay.relays.length > 0, 10000, 'the page socket through the relay');
  ws.tabId = await openServerTab(ws.page, '上传-1');
  await ws.typeLine(`cd ${ws.remoteDir}`);
  const folder = await ws.cdIntoNew('resumed');

  const big = join(ws.dir.path, 'big.bin');
  const bytes = Buffer.alloc(8 << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + (i >> 11)) & 0xff;
  writeFileSync(big, bytes);
  armed = true;
  await pickAndUpload([big]);
  // The upload ends and its answer goes out while nothing reaches the page; then the socket breaks.
  const answerLost = () => relay.lost.some((m) => typeof m === 'string' && m.includes('"ok":true') && m.includes('.quon-upload-'));
  await waitFor(answerLost, 60000, 'the answer to the upload, lost on its way');
  deaf = false;
  await relay.breakLast();

  // The page reconnects, asks after its call, and moves the file into place as usual.
  await waitFor(async () => (await ws.terminalText()).includes('[upload] 已完成：./big.bin'), 60000, 'the upload done');
  assert.ok(relay.relays.length > 1, 'the page came back on a new socket');
  assert.ok(readFileSync(join(folder, 'big.bin')).equals(bytes), 'the file landed whole');
  assert.doesNotMatch(await ws.terminalText(), /上传失败/);
  if (process.env.QUON_E2E_SHOTS) await ws.page.screenshot({ path: join(process.env.QUON_E2E_SHOTS, 'upload-after-broken-connection.png') });
});
