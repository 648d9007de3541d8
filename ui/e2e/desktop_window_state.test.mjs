// The desktop window keeps its size, position and maximised state from one run to the next, under
// Xvfb: without a window manager (the window is where the program puts it), and under openbox for
// the maximised state, which only a window manager gives. The window is moved, resized, maximised
// and closed from outside, as a window manager, a pager or a title bar's close button does
// (tests/e2e_window_control.py). At the minimum size two panes one above the other still show 80
// columns: the remote shells say so themselves (`stty size`).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  connectNewServerDesktop,
  startDesktop,
  startDesktopDriver,
  startSshd,
  startXvfb,
  tempDir,
  waitFor,
  withTimeout,
} from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const CONTROL = join(ROOT, 'tests/e2e_window_control.py');
const SHOTS = join(ROOT, 'build', 'e2e-artifacts');
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const noX = !have('Xvfb') && 'Xvfb is not installed';
const noWm = noX || (!have('openbox') && 'openbox is not installed');
const noDriver = noX || (!have('WebKitWebDriver') && 'WebKitWebDriver is not installed');
// Xvfb's screen is 1280 × 800 (support.mjs).
const FIRST_RUN = { size: [800, 600], position: [(1280 - 800) / 2, (800 - 600) / 2] };
const MIN = [788, 540];

function control(display, ...args) {
  const r = spawnSync('/usr/bin/python3', [CONTROL, 'Quon SSH', ...args], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `e2e_window_control.py ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

const windowInfo = (display) => JSON.parse(control(display, 'info'));
const sameGeometry = (a, b) => a.size.join() === b.size.join() && a.position.join() === b.position.join();

// Waits until the window shows what `check` wants (a window manager acts in its own time).
function settled(display, check, what) {
  let last;
  return waitFor(
    () => {
      last = windowInfo(display);
      return check(last) ? last : null;
    },
    15000,
    what,
  ).catch((e) => {
    throw new Error(`${e.message}; the window: ${JSON.stringify(last)}`);
  });
}

async function launch(display, home) {
  const app = startDesktop(display, home);
  await app.firstCall;
  return app;
}

async function closeWindow(display, app) {
  control(display, 'close');
  assert.deepEqual(await withTimeout(app.exited, 15000, 'exit after a close'), { code: 0, signal: null });
}

function screenshot(display, name) {
  const r = spawnSync('import', ['-display', display, '-window', 'root', 'png:-'], { maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, `import: ${r.stderr}`);
  mkdirSync(SHOTS, { recursive: true });
  writeFileSync(join(SHOTS, name), r.stdout);
}

const stateFile = (home) => join(home, 'data', 'vesk-ssh', 'window.json');

test('the first run is 800 × 600 centred; the size and place the window was left at come back', { skip: noX }, async () => {
  const x = await startXvfb();
  const home = tempDir('quon-winstate-');
  let app;
  try {
    app = await launch(x.display, home.path);
    const first = windowInfo(x.display);
    assert.deepEqual([first.size, first.position], [FIRST_RUN.size, FIRST_RUN.position]);
    assert.deepEqual(first.minSize, MIN);

    // Closed with the title bar's button at once: the geometry is written at the close.
    control(x.display, 'move-resize', '40', '50', '1000', '700');
    await settled(x.display, (w) => w.size[0] === 1000 && w.position[0] === 40, 'moved and resized');
    await closeWindow(x.display, app);
    assert.equal(statSync(stateFile(home.path)).mode & 0o777, 0o600);

    app = await launch(x.display, home.path);
    const again = windowInfo(x.display);
    assert.deepEqual([again.size, again.position], [[1000, 700], [40, 50]]);
    screenshot(x.display, 'desktop-window-restored.png');

    // Ended by SIGTERM right after a change: the geometry is written on the way out.
    control(x.display, 'move-resize', '120', '90', '900', '640');
    await settled(x.display, (w) => w.size[0] === 900 && w.position[0] === 120, 'moved and resized');
    app.proc.kill('SIGTERM');
    assert.deepEqual(await withTimeout(app.exited, 15000, 'exit after SIGTERM'), { code: 0, signal: null });
    app = await launch(x.display, home.path);
    const third = windowInfo(x.display);
    assert.deepEqual([third.size, third.position], [[900, 640], [120, 90]]);
    await closeWindow(x.display, app);
    app = null;
  } finally {
    app?.proc.kill('SIGTERM');
    await app?.exited;
    home.remove();
    await x.stop();
  }
});

test('a damaged, too small or off-screen stored geometry is corrected', { skip: noX }, async () => {
  const x = await startXvfb();
  try {
    const cases = [
      { stored: '{"x":40,"y":50,"width":10', want: FIRST_RUN },
      {
        stored: '{"x":5000,"y":5000,"width":300,"height":200,"maximized":false}',
        want: { size: MIN, position: [(1280 - MIN[0]) / 2, (800 - MIN[1]) / 2] },
      },
      { stored: '{"x":30,"y":20,"width":300,"height":900,"maximized":false}', want: { size: [MIN[0], 800], position: [30, 20] } },
    ];
    for (const c of cases) {
      const home = tempDir('quon-winfix-');
      mkdirSync(join(home.path, 'data', 'vesk-ssh'), { recursive: true, mode: 0o700 });
      writeFileSync(stateFile(home.path), c.stored);
      const app = await launch(x.display, home.path);
      try {
        const w = windowInfo(x.display);
        assert.deepEqual([w.size, w.position], [c.want.size, c.want.position], c.stored);
      } finally {
        app.proc.kill('SIGTERM');
        await withTimeout(app.exited, 15000, 'exit after SIGTERM');
        home.remove();
      }
    }
  } finally {
    await x.stop();
  }
});

test('a maximised window opens maximised, and leaving that state returns to its size and place', { skip: noWm }, async () => {
  const x = await startXvfb();
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
  const wmExited = new Promise((resolve) => wm.on('exit', resolve));
  const home = tempDir('quon-winmax-');
  let app;
  try {
    const ready = spawnSync('/usr/bin/python3', [CONTROL, '-', 'wait-wm'], {
      env: { ...process.env, DISPLAY: x.display },
    });
    assert.equal(ready.status, 0, 'openbox runs');
    app = await launch(x.display, home.path);
    control(x.display, 'move-resize', '100', '80', '900', '650');
    const normal = await settled(x.display, (w) => sameGeometry(w, { size: [900, 650], position: [100, 80] }), 'moved and resized');
    control(x.display, 'maximize');
    const maxed = await settled(x.display, (w) => w.maximized && w.size[0] > 900, 'maximised');
    await closeWindow(x.display, app);

    app = await launch(x.display, home.path);
    const back = await settled(x.display, (w) => w.maximized, 'maximised again');
    assert.deepEqual(back.size, maxed.size);
    screenshot(x.display, 'desktop-window-maximised.png');
    control(x.display, 'unmaximize');
    // openbox clears the maximised state before it has put the frame back (its border returns a
    // moment later: one pixel up and left in between), so the wait is for the whole geometry.
    const restored = (w) => !w.maximized && sameGeometry(w, normal);
    const left = await settled(x.display, restored, 'back to its size and place');
    assert.deepEqual([left.size, left.position], [normal.size, normal.position]);
    await closeWindow(x.display, app);

    app = await launch(x.display, home.path);
    const last = await settled(x.display, restored, 'opened at its size and place');
    assert.deepEqual([last.size, last.position, last.maximized], [normal.size, normal.position, false]);
    await closeWindow(x.display, app);
    app = null;
  } finally {
    app?.proc.kill('SIGTERM');
    await app?.exited;
    wm.kill('SIGTERM');
    await wmExited;
    home.remove();
    await x.stop();
  }
});

// What the remote shell in a tab's terminal takes its size to be, once it agrees with the rows the
// terminal shows (the resize has reached the shell). Each ask carries a fresh label, so an older
// answer still on the screen is never taken for it.
async function shellSize(wd, tabId) {
  const terminal = `[data-testid="terminal-${tabId}"]`;
  let asked = 0;
  return waitFor(
    async () => {
      const label = `size-${++asked}`;
      await wd.type(`${terminal} .xterm-helper-textarea`, `echo ${label}:$(stty size)\uE007`);
      const answer = new RegExp(`${label}:(\\d+) (\\d+)`);
      const m = await waitFor(
        async () => (await wd.exec(`return document.querySelector('${terminal} .xterm-rows')?.innerText ?? ''`)).match(answer),
        15000,
        `the answer to ${label}`,
      );
      const shown = await wd.exec(`return document.querySelector('${terminal} .xterm-rows').children.length`);
      return Number(m[1]) === shown ? { rows: Number(m[1]), cols: Number(m[2]) } : null;
    },
    60000,
    'the shell sees the size the terminal shows',
  );
}

test('at the minimum size two panes one above the other show 80 columns at the default font', { skip: noDriver }, async (t) => {
  const x = await startXvfb();
  const home = tempDir('quon-winmin-');
  let sshd;
  let wd;
  try {
    sshd = await startSshd();
    if (sshd.skip) return t.skip(`no sshd: ${sshd.skip}`);
    wd = await startDesktopDriver(x.display, home.path);
    await waitFor(() => wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
    const first = await connectNewServerDesktop(wd, sshd, 'min-1');
    await wd.click('[data-testid="server-card"] [data-testid="server-card-connect"]');
    const second = await waitFor(
      () =>
        wd.exec(
          'return [...document.querySelectorAll(\'[data-testid="tab"][data-status="connected"]\')].map((e) => e.dataset.tabId).find((id) => !id.startsWith("__local_terminal__") && id !== arguments[0]) ?? null',
          first,
        ),
      30000,
      'a second remote tab',
    );
    await wd.click('[data-testid="layout-button"]');
    await wd.click('[data-testid="layout-split-vertical"]');
    await waitFor(() => wd.exec('return document.querySelector(\'[data-testid="pane-grid"]\').dataset.layout === "split-vertical"'), 10000, 'layout');
    // The collapse button sits in a toolbar that shows while the pointer rests on it.
    await wd.exec('document.querySelector(\'[data-testid="sidebar-collapse"]\').click()');
    await waitFor(() => wd.exec('return document.querySelector(\'[data-testid="sidebar"]\').classList.contains("collapsed")'), 10000, 'collapsed sidebar');
    // Asked for less than the minimum, the window stops at it.
    control(x.display, 'move-resize', '0', '0', '300', '200');
    await settled(x.display, (w) => w.size[0] === MIN[0] && w.size[1] === MIN[1], 'the minimum size');
    await waitFor(() => wd.exec('return document.querySelectorAll(\'[data-testid="pane"]\').length === 2'), 10000, 'two panes');
    for (const tabId of [first, second]) {
      const size = await shellSize(wd, tabId);
      t.diagnostic(`pane of ${tabId}: ${size.cols} columns, ${size.rows} rows`);
      assert.ok(size.cols >= 80, `${size.cols} columns at the minimum size`);
      // The minimum height is reckoned for ten rows of the default font's line (DesktopIdentity).
      assert.ok(size.rows >= 10, `${size.rows} rows at the minimum size: recompute min_height`);
    }
    screenshot(x.display, 'desktop-window-minimum.png');
  } finally {
    await wd?.stop();
    if (sshd && !sshd.skip) await sshd.stop();
    home.remove();
    await x.stop();
  }
});
