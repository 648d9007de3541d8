// The remote file browser as a person uses it, in Debian's Chromium against browser mode and the
// private sshd: it opens where the shell stands, renames (refusing a taken name), deletes, and
// downloads a folder and a single file into a chosen local folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-rb-');

async function notice(text) {
  await ws.page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 15000 });
}

const dialog = () => ws.page.getByTestId('remote-browser');
const row = (name) => dialog().locator(`[data-testid="remote-browser-row"][data-name="${name}"]`);
const rowNames = () => dialog().getByTestId('remote-browser-row').evaluateAll((els) => els.map((e) => e.dataset.name));

async function openBrowser() {
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-download"]`).click();
  await dialog().waitFor({ state: 'visible', timeout: 10000 });
}

function remoteListing() {
  return readdirSync(ws.remoteDir).sort();
}

test('connect and stand in a fresh folder', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // A folder of the test account, made here and handed over to it.
  ws.remoteDir = join(realpathSync(ws.sshd.home), `rb-${process.pid}`);
  const folder = join(ws.remoteDir, "it's folder");
  mkdirSync(join(folder, 'sub'), { recursive: true });
  writeFileSync(join(folder, 'sub', 'bin.dat'), Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) % 256)));
  writeFileSync(join(folder, '说明.txt'), '远程文件\n');
  writeFileSync(join(ws.remoteDir, 'a.txt'), 'A');
  writeFileSync(join(ws.remoteDir, 'taken.txt'), 'T');
  writeFileSync(join(ws.remoteDir, 'data.csv'), 'x,y\n1,2\n');
  execFileSync('chown', ['-R', `${ws.sshd.user}:`, ws.remoteDir]);

  ws.tabId = await connectNewServer(ws.page, ws.sshd, '文件-1');
  await ws.typeLine(`cd ${ws.remoteDir} && echo in-$((40+2))`);
  await waitFor(async () => /^in-42\s*$/m.test(await ws.terminalText()), 10000, 'cd done');
});

test('the browser opens at the shell folder, renames (refusing a taken name) and deletes', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await openBrowser();
  await waitFor(async () => (await dialog().getByTestId('remote-browser-cwd').innerText()) === `当前目录：${ws.remoteDir}`, 10000, 'cwd');
  assert.equal(await dialog().getByTestId('remote-browser-path').inputValue(), ws.remoteDir);
  await waitFor(async () => (await rowNames()).join('|') === "it's folder|a.txt|data.csv|taken.txt", 10000, 'listing');
  // Each row's icon is a drawing of its kind, shown whatever fonts the machine has.
  const icons = await dialog()
    .getByTestId('remote-browser-row')
    .evaluateAll((els) =>
      els.map((e) => {
        const svg = e.querySelector('.rb-icon svg');
        const r = svg?.getBoundingClientRect();
        return `${e.dataset.name}:${e.querySelector('.rb-icon')?.dataset.kind}:${r && r.width > 0 && r.height > 0 ? 'drawn' : 'none'}`;
      }),
    );
  assert.deepEqual(icons, ["it's folder:dir:drawn", 'a.txt:document:drawn', 'data.csv:document:drawn', 'taken.txt:document:drawn']);

  await row('a.txt').click({ button: 'right' });
  await ws.page.getByTestId('remote-browser-menu-rename').click();
  const box = ws.page.locator('.el-message-box', { hasText: '请为「a.txt」输入新名称' });
  await box.locator('input').fill('taken.txt');
  await box.getByRole('button', { name: '确定' }).click();
  await box.getByText('当前目录下已存在同名条目').waitFor();
  await box.locator('input').fill('b.txt');
  await box.getByRole('button', { name: '确定' }).click();
  await notice('已重命名');
  await waitFor(async () => (await rowNames()).includes('b.txt'), 10000, 'renamed row');
  assert.deepEqual(remoteListing(), ['b.txt', 'data.csv', "it's folder", 'taken.txt']);
  assert.equal(readFileSync(join(ws.remoteDir, 'taken.txt'), 'utf8'), 'T');

  await row('b.txt').click({ button: 'right' });
  await ws.page.getByTestId('remote-browser-menu-delete').click();
  const confirm = ws.page.locator('.el-message-box', { hasText: '确定删除文件「b.txt」吗？删除后无法恢复。' });
  await confirm.getByRole('button', { name: '删除' }).click();
  await notice('已删除');
  await waitFor(async () => !(await rowNames()).includes('b.txt'), 10000, 'deleted row');
  assert.deepEqual(remoteListing(), ['data.csv', "it's folder", 'taken.txt']);

  // A name taken on the server after the listing was made: refused by the shell, which lives on.
  writeFileSync(join(ws.remoteDir, 'late.txt'), 'L');
  execFileSync('chown', [`${ws.sshd.user}:`, join(ws.remoteDir, 'late.txt')]);
  await row('taken.txt').click({ button: 'right' });
  await ws.page.getByTestId('remote-browser-menu-rename').click();
  const late = ws.page.locator('.el-message-box', { hasText: '请为「taken.txt」输入新名称' });
  await late.locator('input').fill('late.txt');
  await late.getByRole('button', { name: '确定' }).click();
  await notice('重命名失败：当前目录下已存在同名文件/文件夹「late.txt」');
  assert.equal(readFileSync(join(ws.remoteDir, 'late.txt'), 'utf8'), 'L');
  assert.equal(readFileSync(join(ws.remoteDir, 'taken.txt'), 'utf8'), 'T');
  rmSync(join(ws.remoteDir, 'late.txt'));

  await dialog().getByTestId('remote-browser-cancel').click();
  await dialog().waitFor({ state: 'hidden' });
  await ws.typeLine('echo still-$((6*7))');
  await waitFor(async () => /^still-42\s*$/m.test(await ws.terminalText()), 10000, 'shell still running');
});

const answerFolder = (path) => ws.answer({ dialog: 'folder', path });

async function download(pathOrRow, localName) {
  const local = join(ws.dir.path, localName);
  mkdirSync(local);
  answerFolder(local);
  await openBrowser();
  await waitFor(async () => (await rowNames()).length > 0, 10000, 'listing');
  if (pathOrRow.row) await row(pathOrRow.row).click();
  else await dialog().getByTestId('remote-browser-path').fill(pathOrRow.path);
  await dialog().getByTestId('remote-browser-next').click();
  // The line names the chosen folder, where the download was unpacked.
  const done = new RegExp(`已完成：${local.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`, 'm');
  await waitFor(async () => done.test(await ws.terminalText()), 30000, 'download done');
  return local;
}

test('a folder and a single file land in the chosen folder byte for byte, no archive left', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const folder = await download({ path: join(ws.remoteDir, "it's folder") }, 'folder');
  for (const rel of ['sub/bin.dat', '说明.txt']) {
    assert.ok(readFileSync(join(folder, "it's folder", rel)).equals(readFileSync(join(ws.remoteDir, "it's folder", rel))), rel);
  }
  assert.deepEqual(readdirSync(folder), ["it's folder"]);

  const single = await download({ row: 'data.csv' }, 'single');
  assert.deepEqual(readdirSync(single), ['data.csv']);
  assert.equal(readFileSync(join(single, 'data.csv'), 'utf8'), 'x,y\n1,2\n');
  assert.deepEqual(remoteListing(), ['data.csv', "it's folder", 'taken.txt']);
});

test('a path that does not exist fails before any transfer', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  answerFolder(ws.dir.path);
  await openBrowser();
  await dialog().getByTestId('remote-browser-path').fill(join(ws.remoteDir, 'gone'));
  await dialog().getByTestId('remote-browser-next').click();
  await waitFor(async () => (await ws.terminalText()).includes('下载失败：远程源路径不存在'), 15000, 'failure line');
  assert.deepEqual(remoteListing(), ['data.csv', "it's folder", 'taken.txt']);
});

test('the dialog keeps its size in a tall window and its buttons on screen in a short one', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const measure = async () => {
    // A folder long enough to fill the panel to its limit.
    await dialog().getByTestId('remote-browser-path').fill('/usr/bin');
    await dialog().getByTestId('remote-browser-refresh').click();
    await waitFor(async () => (await rowNames()).length > 40, 10000, 'a long listing');
    return ws.page.evaluate(() => {
      const rect = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
      };
      return {
        box: rect('.remote-browser-dialog'),
        // Inside its border, as its height rules count it.
        panel: document.querySelector('[data-testid="remote-browser-panel"]').clientHeight,
        next: rect('[data-testid="remote-browser-next"]'),
        cancel: rect('[data-testid="remote-browser-cancel"]'),
        view: { width: innerWidth, height: innerHeight },
      };
    });
  };
  // Width, height, and the panel height the window leaves room for.
  const cases = [
    [1400, 900, 360],
    [800, 600, null],
    [640, 460, null],
  ];
  try {
    for (const [width, height, panel] of cases) {
      await ws.page.setViewportSize({ width, height });
      await openBrowser();
      const m = await measure();
      const where = `${width}x${height}: ${JSON.stringify(m)}`;
      if (panel !== null) {
        assert.equal(Math.round(m.box.width), 720, where);
        assert.equal(m.panel, panel, where);
      }
      for (const button of [m.next, m.cancel]) {
        assert.ok(button.top >= 0 && button.bottom <= m.view.height && button.left >= 0 && button.right <= m.view.width, `a button off screen at ${where}`);
      }
      assert.ok(m.box.left >= 0 && m.box.right <= m.view.width, `the dialog is wider than the window at ${where}`);
      // Rows stay in sight: the panel gives up height only as far as the window makes it.
      assert.ok(m.panel >= Math.min(280, height - 260), `the panel shrank more than needed at ${where}`);
      await ws.page.screenshot({ path: join(ws.shots, `remote-browser-${width}x${height}.png`) });
      await dialog().getByTestId('remote-browser-cancel').click();
      await dialog().waitFor({ state: 'hidden' });
    }
  } finally {
    await ws.page.setViewportSize({ width: 1400, height: 900 });
  }
});
