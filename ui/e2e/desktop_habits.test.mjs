// Copy and paste, the right-click menu and the panes after the sidebar folds, in the desktop window
// under Xvfb against the private sshd, where WebKitGTK differs from Chromium. The mouse and the
// keyboard are real X input (XTEST, tests/e2e_input.py), so the web view meets them as it meets a
// person's; the clipboard is the X server's, read and set by another X client (xclip); what the
// panes show is read from the X display's pixels. WebKitWebDriver drives the rest of the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServerDesktop, useDesktopWorkspace, waitFor } from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const TITLE = 'Quon SSH';

const desk = useDesktopWorkspace('quon-deskhabits-', { needs: ['xclip', 'import'], prepare: writeLinkHandler });

// The user's default browser, as the desktop's own settings name it (mimeapps.list and a desktop
// entry for web and ftp addresses): a script that writes down every address it is given.
function writeLinkHandler(dir) {
  const script = join(dir, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dir, 'opened-links.txt')}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(dir, 'data', 'applications'), { recursive: true });
  writeFileSync(
    join(dir, 'data', 'applications', 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ftp;\n`,
  );
  mkdirSync(join(dir, '.config'), { recursive: true });
  writeFileSync(
    join(dir, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\nx-scheme-handler/ftp=test-browser.desktop\n',
  );
}
const openedLinks = () => {
  try {
    return readFileSync(join(desk.home.path, 'opened-links.txt'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

const xenv = () => ({ ...process.env, DISPLAY: desk.x.display });

function input(...args) {
  const r = spawnSync('/usr/bin/python3', [join(ROOT, 'tests/e2e_input.py'), TITLE, ...args.map(String)], {
    env: xenv(),
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `e2e_input.py ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The menus on the screen now (pop-up windows of the menu type): the web view's own context menu
// is one.
const popups = () => JSON.parse(input('popups')).filter((p) => p.types.includes('_NET_WM_WINDOW_TYPE_POPUP_MENU'));

// The X clipboard as any other program sees it.
function clipboard() {
  const r = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: xenv(), encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout : '';
}
function setClipboard(text) {
  // xclip keeps serving the text from a child of its own until another program takes the clipboard.
  const r = spawnSync('xclip', ['-i', '-selection', 'clipboard'], { env: xenv(), input: text, stdio: ['pipe', 'ignore', 'ignore'] });
  assert.equal(r.status, 0, 'xclip -i');
  return waitFor(() => clipboard() === text, 10000, 'clipboard set');
}

function screenshot(name) {
  const r = spawnSync('import', ['-display', desk.x.display, '-window', 'root', 'png:-'], { maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, `import: ${r.stderr}`);
  writeFileSync(join(desk.shots, name), r.stdout);
}

// How many pixels of a rectangle of the window are lit (well above the terminal's dark background),
// read from the X display: what a person sees, not what the page believes it drew.
function litPixels(origin, rect) {
  const geometry = `${Math.floor(rect.width)}x${Math.floor(rect.height)}+${Math.round(origin.x + rect.x)}+${Math.round(origin.y + rect.y)}`;
  const r = spawnSync('import', ['-display', desk.x.display, '-window', 'root', '-crop', geometry, '-depth', '8', 'rgb:-'], {
    maxBuffer: 1 << 26,
  });
  assert.equal(r.status, 0, `import: ${r.stderr}`);
  let n = 0;
  for (let i = 0; i + 2 < r.stdout.length; i += 3) if (r.stdout[i] + r.stdout[i + 1] + r.stdout[i + 2] > 300) n++;
  return n;
}

async function shellSays(pattern, what, ms = 10000) {
  await waitFor(async () => pattern.test(await desk.terminalText()), ms, what);
}

// Where the terminal shows `word` on a row of its own, in the window's coordinates.
async function wordBox(word) {
  const box = await desk.wd.exec(
    `for (const row of document.querySelectorAll('[data-testid="terminal-' + arguments[0] + '"] .xterm-rows > div')) {
       if (row.textContent.trim() !== arguments[1]) continue;
       const range = document.createRange();
       range.selectNodeContents(row);
       const g = range.getBoundingClientRect();
       const r = row.getBoundingClientRect();
       return { x: g.x, y: r.y, width: g.width, height: r.height };
     }
     return null;`,
    desk.tabId,
    word,
  );
  assert.ok(box, `"${word}" on a row of its own`);
  return box;
}

const middle = (b, part = 0.5) => [Math.round(b.x + b.width * part), Math.round(b.y + b.height / 2)];

async function elementMiddle(css) {
  const r = await desk.wd.exec('const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };', css);
  return middle(r);
}

const menuOpen = () => desk.wd.exec('return !!document.querySelector(\'[data-testid="terminal-menu"]\')');
const selectionShown = () => desk.wd.exec('return document.querySelectorAll(`[data-testid="terminal-${arguments[0]}"] .xterm-selection div`).length > 0', desk.tabId);

async function dismissNotices() {
  await desk.wd.exec('document.querySelectorAll(".el-message").forEach((e) => e.remove())');
}
const notices = () => desk.wd.exec('return [...document.querySelectorAll(".el-message")].map((e) => e.innerText).join(" | ")');

test('connect and stand in a fresh folder', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  desk.tabId = await connectNewServerDesktop(desk.wd, desk.sshd, 'desk-habits');
  await shellSays(/[$#]\s*$/m, 'shell prompt', 20000);
  desk.remoteDir = join(realpathSync(desk.sshd.home), `deskhabits-${process.pid}`);
  await desk.typeLine(`mkdir ${desk.remoteDir} && cd ${desk.remoteDir} && echo in-$((40+2))`);
  await shellSays(/^in-42\s*$/m, 'cd done');
});

test('a right-click over a terminal shows our menu and keeps the selection; 复制 and 粘贴 use the X clipboard', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  await desk.typeLine('clear; echo menu-word-$((40+2))');
  await shellSays(/^menu-word-42\s*$/m, 'word printed');
  const word = await wordBox('menu-word-42');
  input('dblclick', ...middle(word));
  await waitFor(selectionShown, 5000, 'word selected');

  input('click', ...middle(word, 0.25), 3);
  await waitFor(menuOpen, 5000, 'our menu');
  assert.deepEqual(popups(), [], 'no menu of the web view');
  assert.equal(await selectionShown(), true, 'the selection is still there');
  assert.equal(await desk.wd.exec('return !document.querySelector(\'[data-testid="terminal-menu-copy"]\').disabled'), true);
  screenshot('desktop-terminal-menu.png');
  input('click', ...(await elementMiddle('[data-testid="terminal-menu-copy"]')));
  await waitFor(async () => !(await menuOpen()), 5000, 'menu closed');
  await waitFor(() => clipboard() === 'menu-word-42', 10000, 'the word on the X clipboard');

  // Text another program put on the clipboard: the web view asks before the page may read it.
  await dismissNotices();
  await setClipboard('echo from-menu-$((40+2))');
  input('click', ...middle(word, 0.25), 3);
  await waitFor(menuOpen, 5000, 'our menu');
  input('click', ...(await elementMiddle('[data-testid="terminal-menu-paste"]')));
  await waitFor(
    async () => /echo from-menu-\$\(\(40\+2\)\)/.test(await desk.terminalText()) || (await notices()),
    10000,
    'pasted on the line',
  ).catch((e) => {
    screenshot('desktop-paste-hang.png');
    throw new Error(`${e.message}; popups ${JSON.stringify(popups())}`);
  });
  assert.equal(await notices(), '');
  input('key', 'Return');
  await shellSays(/^from-menu-42\s*$/m, 'pasted from the menu');
  assert.deepEqual(popups(), []);
});

test('elsewhere in the window a right-click opens no page menu; a text field keeps its editing menu', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  // The empty part of the sidebar under the server card: the web view offered Back, Reload...
  const list = await desk.wd.exec(
    'const r = document.querySelector(\'[data-testid="sidebar"]\').getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };',
  );
  input('click', Math.round(list.x + list.width / 2), Math.round(list.y + list.height * 0.8), 3);
  // Then a click on the card's edit button: a menu of the web view would hold the pointer and take
  // it, so the form opens only when no such menu came up.
  input('click', ...(await elementMiddle('[data-testid="server-card"] [data-testid="server-card-edit"]')));
  const name = '[data-testid="server-form"] [data-testid="form-name"]';
  await waitFor(() => desk.wd.exec(`return !!document.querySelector('${name}')?.offsetParent`), 10000, 'form').catch((e) => {
    screenshot('desktop-sidebar-right-click.png');
    throw new Error(`${e.message}: the click on 编辑 never reached the page (a menu of the web view took it?)`);
  });
  assert.deepEqual(popups(), [], 'no menu over the sidebar');
  screenshot('desktop-sidebar-right-click.png');

  input('click', ...(await elementMiddle(name)), 3);
  const shown = await waitFor(() => (popups().length ? popups() : null), 5000, 'the field\'s menu');
  screenshot('desktop-field-menu.png');
  assert.equal(shown.length, 1, JSON.stringify(shown));
  input('key', 'Escape');
  await waitFor(() => popups().length === 0, 5000, 'menu closed');
  await desk.wd.click('[data-testid="server-form"] [data-testid="form-cancel"]');
  await waitFor(() => desk.wd.exec('return ![...document.querySelectorAll(".el-overlay")].some((e) => e.offsetParent)'), 10000, 'form closed');
});

test('Ctrl+Shift+C and Ctrl+Insert copy to the X clipboard; Ctrl+Shift+V pastes from it', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  await dismissNotices();
  await desk.typeLine('clear; echo key-word-$((40+2)); echo ins-word-$((40+2))');
  await shellSays(/^ins-word-42\s*$/m, 'words printed');
  input('dblclick', ...middle(await wordBox('key-word-42')));
  await waitFor(selectionShown, 5000, 'word selected');
  input('key', 'ctrl+shift+c');
  await waitFor(() => clipboard() === 'key-word-42', 10000, 'Ctrl+Shift+C copied');
  input('dblclick', ...middle(await wordBox('ins-word-42')));
  input('key', 'ctrl+Insert');
  await waitFor(() => clipboard() === 'ins-word-42', 10000, 'Ctrl+Insert copied');

  // Two lines: bash asked for bracketed paste, so they wait on its line until Enter.
  await desk.typeLine('clear');
  await setClipboard('echo first-$((1+1))\necho second-$((2+2))');
  input('key', 'ctrl+shift+v');
  await waitFor(async () => /echo second-\$\(\(2\+2\)\)/.test(await desk.terminalText()) || (await notices()), 10000, 'pasted lines');
  assert.equal(await notices(), '');
  assert.doesNotMatch(await desk.terminalText(), /^first-2\s*$/m);
  input('key', 'Return');
  await shellSays(/^second-4\s*$/m, 'both pasted lines ran');
  assert.match(await desk.terminalText(), /^first-2\s*$/m);

});

// WebKitGTK lets the paste it runs for Shift+Insert also insert the text into the widget's hidden
// text field once the widget has sent it; the next key then sent it a second time, in front of
// whatever was typed next. Short lines, so that no row wraps in the narrow pane.
test('Shift+Insert pastes from the X clipboard once', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  await desk.typeLine('clear');
  await setClipboard('echo si-$((40+2))');
  input('key', 'shift+Insert');
  await shellSays(/echo si-\$\(\(40\+2\)\)/, 'Shift+Insert pasted').catch(async (e) => {
    throw new Error(`${e.message}; notices: ${await notices()}`);
  });
  input('key', 'Return');
  await shellSays(/^si-42\s*$/m, 'Shift+Insert line ran');
  for (const key of 'echo next'.split('')) input('key', key === ' ' ? 'space' : key);
  input('key', 'Return');
  await shellSays(/^next\s*$/m, 'the next typed line ran on its own');
  // Text that arrives through the field (as an input method's does) must not carry it either.
  await desk.typeLine('echo field');
  await shellSays(/^field\s*$/m, 'the next line through the field ran on its own');
  assert.doesNotMatch(await desk.terminalText(), /si-42echo|\)\)echo (next|field)/);
  assert.equal(await notices(), '');
});

test('a clicked web link opens in the default browser, other addresses nowhere, and the window keeps its page', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  const page = await desk.wd.exec('return location.href');
  // Links a page opens in a new window. Only web and mail addresses may leave; an ftp one would
  // reach the same handler if it did.
  await desk.wd.exec(`for (const [id, href, target, top] of arguments[0]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; a.textContent = id; a.target = target;
      a.style.cssText = 'position:fixed;left:300px;z-index:99999;background:#fff;padding:4px;top:' + top + 'px';
      document.body.appendChild(a);
    }`, [
    ['ftp-link', 'ftp://example.invalid/x', '_blank', 200],
    ['web-link', 'https://example.invalid/a?b=1&c=%20d#e', '_blank', 240],
  ]);
  input('click', ...(await elementMiddle('#ftp-link')));
  input('click', ...(await elementMiddle('#web-link')));
  await waitFor(() => openedLinks().includes('https://example.invalid/a?b=1&c=%20d#e'), 20000, 'the web link handed to the browser');
  assert.deepEqual(openedLinks(), ['https://example.invalid/a?b=1&c=%20d#e']);
  assert.equal(await desk.wd.exec('return location.href'), page);
  await desk.wd.exec("for (const id of ['ftp-link', 'web-link']) document.getElementById(id).remove()");
});

test('after the sidebar folds or unfolds both panes still show their text', async (t) => {
  if (desk.skipReason()) return t.skip(desk.skipReason());
  // The window draws terminals with WebGL, except under automation where the rows stay in the DOM
  // for the tests to read. Here the panes must be drawn as a person's are: the page is told it is
  // not automated before they are put up again.
  await desk.wd.exec("Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false, configurable: true })");
  input('click', ...(await elementMiddle(`[data-testid="terminal-${desk.tabId}"]`)));
  input('key', 'ctrl+shift+t');
  const second = await waitFor(
    () =>
      desk.wd.exec(
        'return [...document.querySelectorAll(\'[data-testid="tab"][data-status="connected"]\')].map((e) => e.dataset.tabId).find((id) => id !== arguments[0]) ?? null',
        desk.tabId,
      ),
    30000,
    'a second remote tab',
  );
  const layout = async (value) => {
    await desk.wd.click('[data-testid="layout-button"]');
    await desk.wd.click(`[data-testid="layout-${value}"]`);
    await waitFor(() => desk.wd.exec(`return document.querySelector('[data-testid="pane-grid"]').dataset.layout === "${value}"`), 10000, value);
    await waitFor(() => desk.wd.exec('return ![...document.querySelectorAll(".el-overlay")].some((e) => e.offsetParent)'), 10000, 'picker closed');
  };
  const panes = [desk.tabId, second];
  const glPanes = () =>
    desk.wd.exec('return arguments[0].every((id) => !!document.querySelector(`[data-testid="terminal-${id}"] canvas`))', panes);
  const origin = JSON.parse(input('origin'));
  const rects = () =>
    desk.wd.exec(
      'return arguments[0].map((id) => { const r = document.querySelector(`[data-testid="terminal-${id}"]`).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; })',
      panes,
    );
  // Lit pixels of each pane, once two readings in a row agree (the text is drawn).
  const steady = async (what, enough) => {
    let last = null;
    return waitFor(
      async () => {
        const now = (await rects()).map((r) => litPixels(origin, r));
        const same = last && now.every((n, k) => Math.abs(n - last[k]) <= Math.max(50, last[k] * 0.05));
        last = now;
        return same && now.every(enough) ? now : null;
      },
      15000,
      what,
    ).catch((e) => {
      throw new Error(`${e.message}; lit pixels per pane: ${JSON.stringify(last)}`);
    });
  };

  // Through the one-pane layout and back, both panes put up anew, then each prints: a few times,
  // since the web view kept showing a WebGL pane's frame from before its last output after about
  // one such round in ten (the pane showed its cursor alone).
  let shown;
  for (let round = 1; round <= 4; round++) {
    await layout('single');
    await layout('split-horizontal');
    await waitFor(glPanes, 10000, 'panes drawn with WebGL');
    for (const [i, id] of panes.entries()) {
      const mark = join(desk.remoteDir, `drawn-${round}-${i}`);
      await desk.typeLine(`clear; for i in $(seq 1 12); do echo "pane ${i} line $i ========"; done; touch ${mark}`, id);
      await waitFor(() => existsSync(mark), 15000, `pane ${i} printed (round ${round})`);
    }
    shown = await steady(`panes drawn (round ${round})`, (n) => n > 500);
  }
  t.diagnostic(`lit pixels before folding: ${shown}`);
  screenshot('desktop-panes-before-fold.png');

  const widths = async () => (await rects()).map((r) => r.width);
  const narrow = await widths();
  await desk.wd.exec('document.querySelector(\'[data-testid="sidebar-collapse"]\').click()');
  await waitFor(async () => (await widths()).every((w, k) => w > narrow[k] + 50), 10000, 'panes widened');
  try {
    const folded = await steady('panes drawn after folding', (n) => n > shown[0] * 0.5);
    t.diagnostic(`lit pixels after folding: ${folded}`);
  } finally {
    screenshot('desktop-panes-folded.png');
  }

  await desk.wd.exec('document.querySelector(\'[data-testid="sidebar-expand"]\').click()');
  await waitFor(async () => (await widths()).every((w, k) => w < narrow[k] + 10), 10000, 'panes narrowed');
  try {
    const unfolded = await steady('panes drawn after unfolding', (n) => n > shown[0] * 0.5);
    t.diagnostic(`lit pixels after unfolding: ${unfolded}`);
  } finally {
    screenshot('desktop-panes-unfolded.png');
  }
});
