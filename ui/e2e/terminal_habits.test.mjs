// The habits people bring from other terminals, in Debian's Chromium against browser mode and the
// private sshd: file actions type nothing into vim or a running command; the upload card names
// the file, not its temporary name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-habits-');

const terminal = () => ws.page.locator(`[data-testid="terminal-${ws.tabId}"]`);
const paneButton = (name) => ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-${name}"]`);

async function shellSays(pattern, what, ms = 10000) {
  await waitFor(async () => pattern.test(await ws.terminalText()), ms, what);
}

// A notice that must come at once: the refusal needs no reply from anywhere.
async function noticeAtOnce(text) {
  const started = Date.now();
  await ws.page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 10000 });
  const took = Date.now() - started;
  // The folder probe gives up after 3000 ms; a notice well before that is the refusal.
  assert.ok(took < 2000, `"${text}" took ${took} ms`);
  await ws.page.evaluate(() => document.querySelectorAll('.el-message').forEach((e) => e.remove()));
}

const answerPick = (paths) => ws.answer({ paths });

// Leftover temporary uploads of `name` in the server's /tmp.
const stagedUploads = (name) => readdirSync('/tmp').filter((f) => f.startsWith('.quon-upload-') && f.endsWith(`-${name}`));

const PROBE_REFUSED = '未能获取当前目录，请在普通 shell 提示符下重试';
const UPLOAD_REFUSED = '上传失败：写入当前目录超时，请确认 shell 当前状态';

test('connect and stand in a fresh folder', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  ws.remoteDir = join(realpathSync(ws.sshd.home), `habits-${process.pid}`);
  mkdirSync(ws.remoteDir);
  writeFileSync(join(ws.remoteDir, 'notes.txt'), 'first line\nsecond line\n');
  execFileSync('chown', ['-R', `${ws.sshd.user}:`, ws.remoteDir]);
  await ws.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ws.backend.origin });
  ws.tabId = await connectNewServer(ws.page, ws.sshd, '习惯-1');
  await ws.typeLine(`cd ${ws.remoteDir} && echo in-$((40+2))`);
  await shellSays(/^in-42\s*$/m, 'cd done');
});

test('with vim open, download and upload type nothing into it and say so at once', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const local = join(ws.dir.path, 'vim-up.txt');
  writeFileSync(local, 'never uploaded\n');
  await ws.typeLine('vim -n notes.txt');
  // Fully drawn, down to its ruler: the screen is compared after the clicks.
  await shellSays(/"notes\.txt" 2L, 23B\s+1,1\s+All/, 'vim open');
  // vim draws again once the terminal has answered its queries; compare what it settled on.
  const shown = async () => (await ws.terminalText()).split('\n').map((l) => l.trimEnd()).join('\n');
  // Settled: the same screen on ten reads in a row (a busy machine can hold a redraw back).
  let screen = '';
  let same = 0;
  await waitFor(async () => {
    const now = await shown();
    same = now === screen ? same + 1 : 0;
    screen = now;
    return same >= 10;
  }, 20000, 'vim settled');

  await paneButton('download').click();
  await noticeAtOnce(PROBE_REFUSED);
  answerPick([local]);
  await paneButton('upload').click();
  await noticeAtOnce(UPLOAD_REFUSED);
  assert.equal(await ws.page.getByTestId('remote-browser').isVisible(), false);
  assert.equal(await ws.page.getByTestId('upload-card').isVisible(), false);
  assert.equal(await shown(), screen);
  assert.deepEqual(stagedUploads('vim-up.txt'), []);

  // Whatever had reached vim would now be in its buffer (or have started a recording).
  await terminal().click();
  await ws.page.keyboard.type(':wq');
  await ws.page.keyboard.press('Enter');
  await ws.typeLine('echo vim-closed-$((40+2))');
  await shellSays(/^vim-closed-42\s*$/m, 'vim closed');
  assert.equal(readFileSync(join(ws.remoteDir, 'notes.txt'), 'utf8'), 'first line\nsecond line\n');
});

test('with a command running in bash, download and upload wait for nothing and type nothing', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const local = join(ws.dir.path, 'busy-up.txt');
  writeFileSync(local, 'never uploaded\n');
  await ws.typeLine('clear; echo sleeping-$((40+2)); sleep 30; echo woke-$((40+2))');
  // Printed once the command runs: bash has turned bracketed paste off by then.
  await shellSays(/^sleeping-42\s*$/m, 'sleep started');

  await paneButton('download').click();
  await noticeAtOnce(PROBE_REFUSED);
  answerPick([local]);
  await paneButton('upload').click();
  await noticeAtOnce(UPLOAD_REFUSED);
  assert.deepEqual(stagedUploads('busy-up.txt'), []);

  await terminal().click();
  await ws.page.keyboard.press('Control+C');
  await ws.typeLine('echo back-$((40+2))');
  await shellSays(/^back-42\s*$/m, 'prompt back');
  const text = await ws.terminalText();
  assert.doesNotMatch(text, /woke-42|__quon|QUON/);

  // At the prompt the same button works.
  await paneButton('download').click();
  await ws.page.getByTestId('remote-browser').waitFor({ state: 'visible', timeout: 10000 });
  await waitFor(
    async () => (await ws.page.getByTestId('remote-browser-cwd').innerText()) === `当前目录：${ws.remoteDir}`,
    10000,
    'browser at the shell folder',
  );
  await ws.page.getByTestId('remote-browser-cancel').click();
  await ws.page.getByTestId('remote-browser').waitFor({ state: 'hidden' });
});

test('the upload card names the file, never its temporary name', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const local = join(ws.dir.path, 'card name.bin');
  writeFileSync(local, Buffer.alloc(3 << 20, 7));
  await ws.page.evaluate(() => {
    window.__cardNames = [];
    new MutationObserver(() => {
      const name = document.querySelector('[data-testid="upload-card"] .transfer-card-name');
      if (name) window.__cardNames.push(name.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  answerPick([local]);
  await paneButton('upload').click();
  await shellSays(/已完成：\.\/card name\.bin/, 'upload done', 30000);
  const names = await ws.page.evaluate(() => window.__cardNames);
  assert.ok(names.length > 0);
  assert.deepEqual([...new Set(names)], ['card name.bin']);
  assert.equal(readFileSync(join(ws.remoteDir, 'card name.bin')).length, 3 << 20);
});

// Font sizes through the main menu, one step at a time, as a person changes them.
async function setFontSize(size) {
  const area = ws.page.getByTestId('main-area');
  for (;;) {
    const now = Number(await area.getAttribute('data-font-size'));
    if (now === size) return;
    await ws.page.getByTestId('main-menu-trigger').first().click();
    const item = ws.page.getByTestId(now < size ? 'menu-font-plus' : 'menu-font-minus');
    await item.click();
    await waitFor(async () => Number(await area.getAttribute('data-font-size')) !== now, 5000, 'font size step');
  }
}

// The screen box of each character of `text` on the row that shows it, from the rendered text
// itself, clipped to its row (what the row hides is not on screen).
function glyphBoxes(text) {
  return ws.page.evaluate(
    ({ sel, text }) => {
      const rows = [...document.querySelectorAll(`${sel} .xterm-rows > div`)];
      for (const row of rows) {
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.textContent.indexOf(text);
          if (at < 0) continue;
          const r = row.getBoundingClientRect();
          return [...text].map((ch, i) => {
            const range = document.createRange();
            range.setStart(node, at + i);
            range.setEnd(node, at + i + 1);
            const g = range.getBoundingClientRect();
            return { ch, x: g.x, y: r.y, width: g.width, height: r.height };
          });
        }
      }
      return null;
    },
    { sel: `[data-testid="terminal-${ws.tabId}"]`, text },
  );
}

// How many pixels of a screen box are lit (well above the terminal's dark background).
async function litPixels(box) {
  const png = await ws.page.screenshot({ clip: box });
  return ws.page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 300) n++;
    return n;
  }, png.toString('base64'));
}

test('underscores are whole at the smallest, the default and the largest font size', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await ws.typeLine("clear; printf 'a_b__c\\n'");
  await shellSays(/^a_b__c\s*$/m, 'underscores printed');
  // 10 and 28 are the ends of the menu's range; 14 (the default), 19 and 23 are where a row of
  // line height 1 is a pixel short of DejaVu Sans Mono.
  for (const size of [10, 14, 19, 23, 28]) {
    await setFontSize(size);
    let boxes;
    await waitFor(async () => {
      boxes = await glyphBoxes('a_b__c');
      return boxes && boxes[0].height > size;
    }, 5000, `rows at ${size}`);
    for (const [i, box] of boxes.entries()) {
      if (box.ch !== '_') continue;
      assert.ok((await litPixels(box)) > 0, `underscore ${i} at font size ${size} is not drawn`);
    }
    if (size === 10 || size === 28) {
      const first = boxes[0];
      await ws.page.screenshot({
        path: join(ws.shots, `underscores-${size}.png`),
        clip: { x: first.x - 4, y: first.y - 4, width: first.width * 12, height: first.height + 8 },
      });
    }
  }
  await setFontSize(14);
});

const clipboardText = () => ws.page.evaluate(() => navigator.clipboard.readText());
const setClipboard = (text) => ws.page.evaluate((t) => navigator.clipboard.writeText(t), text);

// Double-clicks the word `word` where the terminal shows it: the widget selects it.
async function selectWord(word) {
  const boxes = await glyphBoxes(word);
  assert.ok(boxes, `"${word}" on screen`);
  const b = boxes[Math.floor(boxes.length / 2)];
  await ws.page.mouse.dblclick(b.x + b.width / 2, b.y + b.height / 2);
}

test('copy and paste keys: Ctrl+Shift+C copies, Ctrl+C interrupts, pastes of several lines wait for Enter', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await setClipboard('');
  await ws.typeLine('clear; echo copy-me-$((40+2))');
  await shellSays(/^copy-me-42\s*$/m, 'word printed');
  await selectWord('copy-me-42');
  await ws.page.keyboard.press('Control+Shift+C');
  await waitFor(async () => (await clipboardText()) === 'copy-me-42', 5000, 'copied selection');

  // ^C once the command runs: one that reaches bash while it starts the command may be taken by
  // bash itself, and the sleep then runs its 30 s.
  await ws.typeLine('echo napping-$((40+2)); sleep 30');
  await shellSays(/^napping-42\s*$/m, 'sleep started');
  await ws.page.keyboard.press('Control+C');
  await ws.typeLine('echo after-interrupt-$((40+2))');
  await shellSays(/^after-interrupt-42\s*$/m, 'Ctrl+C still interrupts', 15000);

  // bash asked for bracketed paste: the pasted lines sit in its line editor until Enter.
  await ws.typeLine('clear');
  await setClipboard('echo first-$((1+1))\necho second-$((2+2))');
  await terminal().click();
  await ws.page.keyboard.press('Control+Shift+V');
  await shellSays(/echo second-\$\(\(2\+2\)\)/, 'pasted text on the line');
  assert.doesNotMatch(await ws.terminalText(), /^first-2\s*$/m);
  await ws.page.keyboard.press('Enter');
  await shellSays(/^second-4\s*$/m, 'both pasted lines ran');
  assert.match(await ws.terminalText(), /^first-2\s*$/m);

  await setClipboard('echo shift-insert-$((40+2))');
  await ws.page.keyboard.press('Shift+Insert');
  await ws.page.keyboard.press('Enter');
  await shellSays(/^shift-insert-42\s*$/m, 'Shift+Insert pasted');
});

test('the right-click menu keeps the selection and copies, selects all, clears; 选中即复制 is remembered', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await ws.typeLine('clear; echo menu-word-$((40+2))');
  await shellSays(/^menu-word-42\s*$/m, 'word printed');
  await selectWord('menu-word-42');
  const boxes = await glyphBoxes('menu-word-42');
  await ws.page.mouse.click(boxes[3].x + 2, boxes[3].y + 4, { button: 'right' });
  const menu = ws.page.getByTestId('terminal-menu');
  await menu.waitFor({ state: 'visible' });
  assert.equal(await menu.getByTestId('terminal-menu-copy').isEnabled(), true);
  await ws.page.screenshot({ path: join(ws.shots, 'terminal-context-menu.png') });
  await menu.getByTestId('terminal-menu-copy').click();
  await menu.waitFor({ state: 'hidden' });
  await waitFor(async () => (await clipboardText()) === 'menu-word-42', 5000, 'copied from the menu');

  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-select-all').click();
  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-copy').click();
  await waitFor(async () => /menu-word-42/.test(await clipboardText()) && /quontest@/.test(await clipboardText()), 5000, 'all copied');

  await setClipboard('echo from-menu-$((40+2))');
  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-paste').click();
  await shellSays(/echo from-menu-\$\(\(40\+2\)\)/, 'pasted on the line');
  await ws.page.keyboard.press('Enter');
  await shellSays(/^from-menu-42\s*$/m, 'pasted from the menu');

  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-clear').click();
  await waitFor(async () => !/menu-word-42|from-menu-42/.test(await ws.terminalText()), 5000, 'screen cleared');

  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-copy-on-select').click();
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:copyOnSelect:v1')), '1');
  await setClipboard('');
  await ws.typeLine('echo picked-word-$((40+2))');
  await shellSays(/^picked-word-42\s*$/m, 'word printed');
  await selectWord('picked-word-42');
  await waitFor(async () => (await clipboardText()) === 'picked-word-42', 5000, 'copied on selection');
  await terminal().click({ button: 'right' });
  await menu.getByTestId('terminal-menu-copy-on-select').click();
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:copyOnSelect:v1')), '0');
});

test('Ctrl+Shift+F finds in the scrollback with every match highlighted, forwards, backwards, by case', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // The command line itself never spells the word: only the printed lines match.
  await ws.typeLine('clear; w=nee; for i in 1 2 3 4; do echo "${w}dle $i"; echo "${w^^}DLE $i"; done');
  await shellSays(/^NEEDLE 4\s*$/m, 'lines printed');
  await terminal().click();
  await ws.page.keyboard.press('Control+Shift+F');
  const bar = ws.page.getByTestId('terminal-search');
  await bar.waitFor({ state: 'visible' });
  await ws.page.keyboard.type('needle');
  const count = bar.getByTestId('terminal-search-count');
  await waitFor(async () => /^\d+\/8$/.test(await count.innerText()), 5000, 'eight matches');
  const lit = terminal().locator('.xterm-find-result-decoration');
  await waitFor(async () => (await lit.count()) >= 8, 5000, 'matches highlighted');
  const first = await count.innerText();
  await ws.page.keyboard.press('Enter');
  await waitFor(async () => (await count.innerText()) !== first, 5000, 'next match');
  await ws.page.keyboard.press('Shift+Enter');
  await waitFor(async () => (await count.innerText()) === first, 5000, 'previous match');
  await bar.getByTestId('terminal-search-case').click();
  await waitFor(async () => /^\d+\/4$/.test(await count.innerText()), 5000, 'four matches by case');
  await ws.page.screenshot({ path: join(ws.shots, 'terminal-search.png') });
  await ws.page.keyboard.press('Escape');
  await bar.waitFor({ state: 'hidden' });
  await waitFor(async () => (await lit.count()) === 0, 5000, 'highlights gone');
  // The keys stayed out of the shell: it still takes a clean command line.
  await ws.typeLine('echo search-done-$((40+2))');
  await shellSays(/^search-done-42\s*$/m, 'shell untouched');
});

test('tab keys open, switch and close tabs without reaching the shell; the usage dialog lists them', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const tabs = () => ws.page.locator('[data-testid="tab"]').evaluateAll((els) => els.map((e) => e.dataset.tabId));
  const activePane = () => ws.page.locator('[data-testid="pane"].active').getAttribute('data-tab-id');
  await terminal().click();
  await ws.page.keyboard.press('Control+Shift+T');
  await waitFor(async () => (await tabs()).length === 2, 10000, 'second tab');
  const second = (await tabs()).find((id) => id !== ws.tabId);
  await waitFor(async () => (await activePane()) === second, 10000, 'new tab in front');
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${second}"][data-status="connected"]`).waitFor({ timeout: 20000 });
  const secondRows = ws.page.locator(`[data-testid="terminal-${second}"] .xterm-rows`);
  await waitFor(async () => /[$#]\s*$/m.test(await secondRows.innerText()), 15000, 'second prompt');

  await ws.page.keyboard.press('Control+PageUp');
  await waitFor(async () => (await activePane()) === ws.tabId, 5000, 'previous tab');
  await ws.page.keyboard.press('Control+Tab');
  await waitFor(async () => (await activePane()) === second, 5000, 'next tab');
  await ws.page.keyboard.press('Control+PageDown');
  await waitFor(async () => (await activePane()) === ws.tabId, 5000, 'next tab, round');
  await ws.page.keyboard.press('Control+Shift+Tab');
  await waitFor(async () => (await activePane()) === second, 5000, 'previous tab, round');
  await ws.page.keyboard.type('echo tab-keys-$((40+2))');
  await ws.page.keyboard.press('Enter');
  await waitFor(async () => /^tab-keys-42\s*$/m.test(await secondRows.innerText()), 10000, 'clean line in the second tab');

  await ws.page.keyboard.press('Control+Shift+W');
  await waitFor(async () => (await tabs()).join() === ws.tabId, 10000, 'second tab closed');

  await ws.page.getByTestId('main-menu-trigger').first().click();
  await ws.page.getByTestId('menu-help').click();
  const help = ws.page.getByTestId('help-dialog');
  await help.waitFor({ state: 'visible' });
  const text = await help.innerText();
  for (const keys of ['Ctrl+Shift+C', 'Ctrl+Shift+V', 'Ctrl+Shift+T', 'Ctrl+Shift+W', 'Ctrl+Tab', 'Ctrl+PgDn', 'Ctrl+PgUp', 'Ctrl+Shift+F']) {
    assert.ok(text.includes(keys), keys);
  }
  await ws.page.keyboard.press('Escape');
  await help.waitFor({ state: 'hidden' });
});

test('folding the sidebar refits the terminal and its rows are drawn', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await ws.typeLine('clear; echo fold-$((40+2))');
  await shellSays(/^fold-42\s*$/m, 'line printed');
  const cols = () => terminal().evaluate((el) => el.querySelector('.xterm-rows > div')?.getBoundingClientRect().width ?? 0);
  const before = await cols();
  await ws.page.getByTestId('sidebar-toolbar-trigger').hover();
  await ws.page.getByTestId('sidebar-collapse').click();
  await waitFor(async () => (await cols()) > before + 100, 5000, 'rows widened');
  const box = (await glyphBoxes('fold-42'))[0];
  assert.ok((await litPixels({ x: box.x, y: box.y, width: box.width * 7, height: box.height })) > 0, 'text drawn after folding');
  await ws.page.getByTestId('sidebar-expand').click();
  await waitFor(async () => (await cols()) < before + 20, 5000, 'rows narrowed');
});
