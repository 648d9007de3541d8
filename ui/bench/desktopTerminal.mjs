// The same terminal figures as pageTerminal.mjs, in the desktop window (WebKitGTK under Xvfb,
// driven through WebKitWebDriver): keystroke to echo parsed and shown, and `cat` of a large text
// file until the widget has parsed the last byte, with the check that every byte arrived.
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_CAT_MB (200) and
// QUON_BENCH_KEYS (300) as for the Chromium driver.
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServerDesktop, startDesktopDriver, startSshd, startXvfb, tempDir } from '../e2e/support.mjs';
import { cpuAccount, cpuSample, envNumber, mbPerS, quantile, say, waitFor } from './pageSupport.mjs';
import { BEGIN, CAT_LINE, END, STREAM_DONE, pageProbe, writeCatFile } from './terminalProbe.mjs';

const CAT_MIB = envNumber('QUON_BENCH_CAT_MB', 200);
const KEYS = envNumber('QUON_BENCH_KEYS', 300);
const DEADLINE_MS = 1800000;

const cleanups = [];
async function cleanup() {
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch {
      // best effort: the rest still goes
    }
  }
  cleanups.length = 0;
}
const deadline = setTimeout(async () => {
  say('desktop-terminal: deadline passed, stopping');
  await cleanup();
  process.exit(1);
}, DEADLINE_MS);
process.on('SIGTERM', async () => {
  await cleanup();
  process.exit(1);
});

try {
  const x = await startXvfb();
  cleanups.push(() => x.stop());
  const sshd = await startSshd();
  if (sshd.skip) throw new Error(`no sshd: ${sshd.skip}`);
  cleanups.push(() => sshd.stop());
  const home = tempDir('quon-bench-desk-');
  cleanups.push(() => home.remove());
  const wd = await startDesktopDriver(x.display, home.path);
  cleanups.push(() => wd.stop());

  const name = `quon-bench-desk-cat-${process.pid}.txt`;
  const remoteFile = join(sshd.home, name);
  cleanups.push(() => rmSync(remoteFile, { force: true }));
  const size = await writeCatFile(remoteFile, CAT_MIB);
  execFileSync('chown', [`${sshd.user}:`, remoteFile]);

  await waitFor(() => wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
  // A tab's terminal reads the probe when it is created: installed before the remote tab exists.
  await wd.exec(`(${pageProbe.toString()})(arguments[0])`, { begin: BEGIN, end: END });
  // Under a driver the page keeps the DOM renderer (terminal/xtermWidget.ts); people get WebGL where the
  // web view has it, so that is what is measured unless QUON_BENCH_RENDERER=dom.
  if (process.env.QUON_BENCH_RENDERER !== 'dom') {
    await wd.exec("Object.defineProperty(Navigator.prototype, 'webdriver', { get: () => false })");
  }
  const tabId = await connectNewServerDesktop(wd, sshd, 'bench');
  const textarea = `[data-testid="terminal-${tabId}"] .xterm-helper-textarea`;
  await wd.exec('window.__bench.tabId = arguments[0]', tabId);
  const text = () => wd.exec('return window.__bench.tail');
  await waitFor(async () => /[$#] $/.test(await text()), 20000, 'shell prompt');
  const renderer = await wd.exec(
    'return document.querySelector(`[data-testid="terminal-${arguments[0]}"] .xterm-screen canvas`) ? "WebGL renderer" : "DOM renderer"',
    tabId,
  );
  await wd.type(textarea, 'stty size | sed "s/^/SIZE-/"\uE007');
  const [, rows, cols] = await waitFor(async () => /SIZE-(\d+) (\d+)\r?\n/.exec(await text()), 10000, 'stty size');
  const version = execFileSync('dpkg-query', ['-W', '-f=${Version}', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' });
  say(`desktop window, WebKitGTK ${version}, ${renderer}, terminal ${cols}x${rows}; MB = 10^6 bytes`);

  // Keystroke to echo, timed inside the page from the key event on.
  const parsed = [];
  const shown = [];
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  for (let i = 0; i < KEYS; i++) {
    const key = keys[i % keys.length];
    await wd.exec('Object.assign(window.__bench, { key: arguments[0], keyDown: 0, keySent: 0, keyRecv: 0, keyParsed: 0, keyShown: 0 })', key);
    await wd.type(textarea, key);
    const [p, s] = await waitFor(
      () => wd.exec('const b = window.__bench; return b.keyShown ? [b.keyParsed - b.keyDown, b.keyShown - b.keyDown] : null'),
      5000,
      'echo',
    );
    parsed.push(p);
    shown.push(s);
    if (i % 40 === 39) {
      await wd.exec('window.__bench.key = null');
      await wd.type(textarea, '\uE009u\uE000');
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await wd.exec('window.__bench.key = null');
  await wd.type(textarea, '\uE009u\uE000');
  // WebKit coarsens the page's clock (to whole milliseconds here), so a median of the differences
  // moves in steps of one; their mean, over keys that fall at any point of a tick, does not.
  const tick = await wd.exec(
    'let d = Infinity; let t = performance.now(); for (let i = 0; i < 1e6 && d === Infinity; i++) { const n = performance.now(); if (n > t) d = n - t; t = n; } for (let i = 0; i < 2e5; i++) { const n = performance.now(); if (n > t) d = Math.min(d, n - t); t = n; } return d;',
  );
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const f = (xs) => `median ${quantile(xs, 0.5).toFixed(2)} ms, p90 ${quantile(xs, 0.9).toFixed(2)} ms, mean ${mean(xs).toFixed(2)} ms`;
  say(`keystroke to echo over ${parsed.length} keys, from the key event (the page's clock ticks every ${tick.toFixed(3)} ms):`);
  say(`  echo parsed            ${f(parsed)}`);
  say(`  echo on screen         ${f(shown)} (the next animation frame)`);

  // cat until the last byte is parsed.
  await wd.type(textarea, 'clear\uE007');
  await new Promise((r) => setTimeout(r, 300));
  await wd.type(textarea, CAT_LINE(`~/${name}`));
  await new Promise((r) => setTimeout(r, 300));
  await wd.exec('window.__bench.newStream()');
  const cpu0 = cpuSample();
  await wd.type(textarea, '\uE007');
  const st = await waitFor(() => wd.exec(`return ${STREAM_DONE}`), 900000, 'end of the cat');
  const cpu1 = cpuSample();
  const ms = st.tEnd - st.t0;
  // The remote pty turns every line feed into CR LF.
  const whole = st.endAt - st.beginAt === size.bytes + size.lines;
  say(
    `desktop cat of ${(size.bytes / 1048576).toFixed(0)} MiB: ${mbPerS(size.bytes, ms).toFixed(1)} MB/s ` +
      `(${(ms / 1000).toFixed(2)} s from Enter until the last byte was parsed, ${st.chunks} chunks)`,
  );
  say(`  every byte arrived: ${whole ? 'yes' : 'NO'} (${st.endAt - st.beginAt} UTF-16 units parsed between the markers, ${size.bytes + size.lines} expected)`);
  say(
    `  responsiveness during the cat: longest gap between timer ticks ${st.maxTimerGap.toFixed(1)} ms, ` +
      `between animation frames ${st.maxFrameGap.toFixed(1)} ms; ${(st.frames / (ms / 1000)).toFixed(0)} frames/s`,
  );
  say(`  ${cpuAccount(cpu0, cpu1)}`);
} catch (e) {
  say(`desktop-terminal failed: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  clearTimeout(deadline);
  await cleanup();
}
