// What people bring from other terminals, in Debian's Chromium against browser mode and the
// private sshd: a debug drawer that costs nothing once closed and stays light while open during a
// transfer, an import failure that says why, and a layout of a single pane.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomFillSync, webcrypto } from 'node:crypto';
import { mkdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-habits-');

async function menu(testId) {
  await ws.page.getByTestId('main-menu-trigger').first().click();
  const item = ws.page.getByTestId(testId);
  await item.waitFor({ state: 'visible' });
  await item.click();
}

// Watches the page from inside: the longest pause between 10 ms timer ticks (the page's event loop
// was busy that long), animation frames, and DOM changes inside the debug drawer, counted per
// change and per batch (one batch per task or frame that changed something there).
function installWatch() {
  const w = { maxGap: 0, frames: 0, drawerChanges: 0, drawerBatches: 0 };
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    w.maxGap = Math.max(w.maxGap, now - last);
    last = now;
    setTimeout(tick, 10);
  };
  setTimeout(tick, 10);
  const frame = () => {
    w.frames++;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new MutationObserver((records) => {
    const inDrawer = records.filter((r) => {
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      return el?.closest('.debug-drawer');
    }).length;
    w.drawerChanges += inDrawer;
    if (inDrawer > 0) w.drawerBatches++;
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  window.__habits = w;
  w.reset = () => Object.assign(w, { maxGap: 0, frames: 0, drawerChanges: 0, drawerBatches: 0 });
}

const watched = () => ws.page.evaluate(() => ({ ...window.__habits, reset: undefined }));

// An upload of a file of `mib` MiB of noise through the pane's upload button, until the shell has
// it. The button gets its click straight away, as the open drawer's overlay lies over the pane.
async function upload(name, mib) {
  const source = join(ws.dir.path, name);
  const block = Buffer.alloc(mib << 20);
  randomFillSync(block);
  writeFileSync(source, block);
  ws.answer({ paths: [source] });
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-upload"]`).dispatchEvent('click');
  await waitFor(async () => (await ws.terminalText()).includes(`已完成：./${name}`), 300000, `upload of ${name}`);
  assert.equal(statSync(join(ws.remoteDir, name)).size, block.length);
  return block.length;
}

test('connect and stand in a fresh folder', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  ws.remoteDir = join(realpathSync(ws.sshd.home), `habits-${process.pid}`);
  mkdirSync(ws.remoteDir);
  execFileSync('chown', [`${ws.sshd.user}:`, ws.remoteDir]);
  ws.tabId = await connectNewServer(ws.page, ws.sshd, '习惯-1');
  await ws.typeLine(`cd ${ws.remoteDir} && clear`);
  await ws.page.evaluate(installWatch);
});

test('a debug drawer opened and closed once costs nothing during a transfer', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await menu('open-debug-drawer');
  const drawer = ws.page.getByTestId('debug-drawer');
  await drawer.getByText('double click connect').first().waitFor({ timeout: 5000 });
  await ws.page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden', timeout: 5000 });
  await ws.page.evaluate(() => window.__habits.reset());
  // 512 chunks of 64 KiB, each with an "ssh.upload" debug record.
  await upload('closed.bin', 32);
  const w = await watched();
  t.diagnostic(`closed drawer: ${JSON.stringify(w)}`);
  assert.equal(w.drawerChanges, 0, 'the closed drawer changed while records arrived');
  assert.ok(w.maxGap < 1000, `the page stood still for ${Math.round(w.maxGap)} ms`);
});

test('an open debug drawer follows a transfer at most once a frame and shows its last record', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await menu('open-debug-drawer');
  const drawer = ws.page.getByTestId('debug-drawer');
  await drawer.waitFor({ state: 'visible', timeout: 5000 });
  await ws.page.evaluate(() => window.__habits.reset());
  const bytes = await upload('open.bin', 32);
  // The record names the file by its staging name in /tmp, which ends with the file's own.
  await drawer.getByText(new RegExp(`^completed \\S*open\\.bin ${bytes}/${bytes}$`)).waitFor({ timeout: 10000 });
  const w = await watched();
  t.diagnostic(`open drawer: ${JSON.stringify(w)}`);
  assert.ok(w.drawerBatches > 0, 'the open drawer never showed a record');
  // A frame or two of slack: the drawer's own opening and the check above.
  assert.ok(w.drawerBatches <= w.frames + 2, `${w.drawerBatches} drawer updates in ${w.frames} frames`);
  assert.ok(w.maxGap < 1000, `the page stood still for ${Math.round(w.maxGap)} ms`);
  assert.ok((await drawer.locator('.debug-log-row').count()) <= 300);
  await ws.page.screenshot({ path: join(ws.shots, 'habits-debug-drawer.png') });
  await ws.page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden', timeout: 5000 });
});

// A backup file as another installation writes it: AES-256-GCM under a key of its own.
async function foreignBackup() {
  const key = await webcrypto.subtle.importKey('raw', webcrypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, ['encrypt']);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const plain = JSON.stringify({ magic: 'quon-ssh-server-backup', version: 1, exportedAt: new Date().toISOString(), servers: [] });
  const sealed = new Uint8Array(await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(plain)));
  return Buffer.concat([iv, sealed]).toString('base64');
}

test('a backup from another installation is refused with the reason, changing nothing', async () => {
  const before = await ws.page.evaluate(() => localStorage.getItem('quonSsh:servers:v1'));
  await ws.page.getByTestId('import-file-input').setInputFiles({
    name: 'quon-ssh-servers-20260101-000000.bak',
    mimeType: 'application/octet-stream',
    buffer: Buffer.from(await foreignBackup()),
  });
  const notice = ws.page.locator('.el-message', { hasText: '导入失败：' }).first();
  await notice.waitFor({ timeout: 10000 });
  assert.equal(
    (await notice.innerText()).trim(),
    '导入失败：Error: 备份文件是用另一台设备（另一个安装）的密钥加密的，无法在此解密（文件被改动过也会如此）',
  );
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:servers:v1')), before);
});

const paneIds = () => ws.page.getByTestId('pane').evaluateAll((els) => els.map((e) => e.dataset.tabId));

test('a single pane: offered first, the tabs switch what it shows, and it is remembered', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await ws.page.getByTestId('server-card').filter({ hasText: '习惯-1' }).getByTestId('server-card-connect').click();
  const second = await waitFor(
    () =>
      ws.page
        .locator('[data-testid="tab"][data-status="connected"]')
        .evaluateAll((els, first) => els.map((e) => e.dataset.tabId).find((id) => id !== first && !id.startsWith('__local')), ws.tabId),
    20000,
    'second tab connected',
  );
  await waitFor(async () => (await paneIds()).length === 2, 5000, 'two panes side by side');

  await ws.page.getByTestId('layout-button').first().click();
  const picker = ws.page.getByTestId('layout-picker');
  await picker.getByText('控制台风格').waitFor({ state: 'visible' });
  const cards = picker.locator('.layout-card');
  assert.equal(await cards.count(), 6);
  assert.equal(await cards.first().getAttribute('data-testid'), 'layout-single');
  assert.match(await cards.first().innerText(), /单窗口/);
  await ws.page.waitForTimeout(400); // the dialog's opening animation, for the picture only
  await ws.page.screenshot({ path: join(ws.shots, 'habits-layout-picker.png') });
  await cards.first().click();
  // Gone for good, fading overlay included, so the picture shows the pane.
  await waitFor(() => ws.page.evaluate(() => ![...document.querySelectorAll('.el-overlay')].some((e) => e.checkVisibility())), 5000, 'picker closed');

  // The active (second) tab has the one pane; choosing the first tab swaps it in.
  await waitFor(async () => (await paneIds()).join() === second, 5000, 'one pane with the active tab');
  assert.equal(await ws.page.getByTestId('layout-chip').innerText(), '单窗口');
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:terminalLayout:v1')), 'single');
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(second)), 15000, 'prompt in the single pane');
  await ws.page.locator('.el-message').first().waitFor({ state: 'detached', timeout: 10000 }); // over the tab strip
  await ws.page.screenshot({ path: join(ws.shots, 'habits-single-pane.png') });
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${ws.tabId}"]`).click();
  await waitFor(async () => (await paneIds()).join() === ws.tabId, 5000, 'the first tab in the pane');
  const box = await ws.page.getByTestId('pane').boundingBox();
  const grid = await ws.page.getByTestId('pane-grid').boundingBox();
  assert.ok(box.width > grid.width - 2 && box.height > grid.height - 2, 'the pane fills the area');

  await ws.page.reload();
  await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  assert.equal(await ws.page.getByTestId('layout-chip').first().innerText(), '单窗口');
});
