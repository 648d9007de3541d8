// The desktop window as a desktop sees it, under Xvfb: the application id the task bar matches to
// the launcher entry, the icon, the first-run and minimum sizes; and the Chinese texts readable,
// with the CJK font that ./dev installs and the Debian package depends on. The screenshots are for
// people to look at: the sidebar with the local terminal's welcome lines, and the server form.
// They are taken from the X server, what the window really shows: WebKitWebDriver's own
// screenshot never answers once the page stands still (it waits for a repaint).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startDesktopDriver, startXvfb, tempDir, waitFor, withTimeout } from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const APP_ID = 'com.local.quon-ssh';
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const noX = !have('Xvfb') && 'Xvfb is not installed';
const noDriver = noX || (!have('WebKitWebDriver') && 'WebKitWebDriver is not installed');
const SHOTS = join(ROOT, 'build', 'e2e-artifacts');
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Where the window is on the screen (no window manager: the window itself, centred on the first
// run), as python-xlib sees it.
function windowInfo(display) {
  const r = spawnSync('/usr/bin/python3', [join(ROOT, 'tests/e2e_window_control.py'), 'Quon SSH', 'info'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `the window "Quon SSH" was found: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// The window's area of the screen, once a capture repeats an earlier one, so no fade or
// half-drawn frame is caught. Not only the one just before: on a busy machine a capture can take
// longer than the cursor's blink, and then no two in a row agree.
async function captureWindow(display, [w, h]) {
  const [x, y] = windowInfo(display).position;
  const seen = [];
  return waitFor(
    () => {
      const r = spawnSync('import', ['-display', display, '-window', 'root', '-crop', `${w}x${h}+${x}+${y}`, '+repage', 'png:-'], {
        maxBuffer: 1 << 26,
      });
      if (r.status !== 0) throw new Error(`import: ${r.stderr}`);
      if (seen.some((earlier) => r.stdout.equals(earlier))) return r.stdout;
      seen.push(r.stdout);
      return null;
    },
    60000,
    'a still window',
  );
}

let x;
before(async () => {
  if (!noX) x = await startXvfb();
});
after(async () => {
  await x?.stop();
});

test('a CJK font is installed for the page', () => {
  const r = spawnSync('fc-list', [':lang=zh', 'family'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /WenQuanYi|Noto Sans CJK|Noto Sans Mono CJK/, 'no Chinese font found by fontconfig');
});

test('the window carries the application id, the icon and its sizes', { skip: noX }, async () => {
  const home = tempDir('quon-ident-');
  const app = startDesktop(x.display, home.path);
  try {
    await app.firstCall;
    const r = spawnSync('/usr/bin/python3', [join(ROOT, 'tests/e2e_window_identity.py'), 'Quon SSH'], {
      env: { ...process.env, DISPLAY: x.display },
      encoding: 'utf8',
    });
    assert.equal(r.status, 0, `the window "Quon SSH" was found: ${r.stderr}`);
    const w = JSON.parse(r.stdout);
    // X11 task bars group by WM_CLASS; both halves name the launcher entry.
    assert.deepEqual(w.wmClass, [APP_ID, APP_ID]);
    assert.ok(w.iconSizes.length > 0, 'the window has an icon');
    assert.ok(w.iconSizes.some(([iw, ih]) => iw >= 48 && iw === ih), `icon sizes ${JSON.stringify(w.iconSizes)}`);
    // Two panes of 80 columns one above the other beside the collapsed sidebar (DesktopIdentity).
    assert.deepEqual(w.minSize, [788, 540]);
    // No window manager runs here, so the window keeps its first-run size.
    assert.deepEqual(w.size, [800, 600]);
  } finally {
    app.proc.kill('SIGTERM');
    await withTimeout(app.exited, 15000, 'exit after SIGTERM');
    home.remove();
  }
});

test('Chinese texts of the sidebar, the terminal and a dialog are drawn (screenshots)', { skip: noDriver }, async () => {
  const home = tempDir('quon-cjk-');
  const wd = await startDesktopDriver(x.display, home.path);
  try {
    await waitFor(() => wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
    // The local terminal's welcome lines, the empty sidebar's card.
    await waitFor(
      () => wd.exec('return [...document.querySelectorAll(".xterm-rows")].some((e) => e.innerText.includes("欢迎使用"))'),
      30000,
      'welcome lines',
    );
    await waitFor(() => wd.exec('return !!document.querySelector(\'[data-testid="empty-add"]\')'), 10000, 'empty sidebar');
    const size = await wd.exec('return [window.innerWidth, window.innerHeight]');
    mkdirSync(SHOTS, { recursive: true });
    const main = await captureWindow(x.display, size);
    writeFileSync(join(SHOTS, 'desktop-chinese-main.png'), main);

    await wd.click('[data-testid="empty-add"]');
    await waitFor(() => wd.exec('return !!document.querySelector(\'[data-testid="server-form"]\')?.offsetParent'), 10000, 'form');
    // The dialog's opening animations end before the capture (the cursor's blinking never does).
    const opening = 'return document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity && a.playState === "running").length';
    await waitFor(async () => (await wd.exec(opening)) === 0, 10000, 'form opened');
    const dialog = await captureWindow(x.display, size);
    writeFileSync(join(SHOTS, 'desktop-chinese-dialog.png'), dialog);
    for (const png of [main, dialog]) {
      assert.ok(png.subarray(0, 8).equals(PNG), 'a PNG');
      assert.ok(png.length > 10000, `a screenshot of ${png.length} bytes`);
    }
  } finally {
    await wd.stop();
    home.remove();
  }
});
