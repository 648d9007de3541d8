// Ten remote tabs of the real page, in Chromium against browser mode and the private sshd, each
// running `cat` of the same large text file at the same moment. One pane shows one of them; the
// other nine are hidden and keep writing their output. Reports, from the moment all ten start
// until the last tab has parsed its last byte: the total rate, the time of each tab, whether every
// byte arrived in every tab, and the longest gap between timer ticks and between animation frames
// (whether the page stayed responsive).
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_TABS, number of tabs
// (10); QUON_BENCH_TAB_MB, size of the file in MiB (50); QUON_BENCH_TRACE, a file to write a
// Chromium trace of the run to (for DevTools' Performance panel; keep the file small then);
// QUON_BENCH_PROFILE, a file to write Chromium's CPU profile of the run to.
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cpuAccount, cpuSample, envNumber, mbPerS, openRemoteTab, openUndrivenPage, runBench, say, waitFor } from './pageSupport.mjs';
import { writeCatFile } from './terminalProbe.mjs';

const TABS = envNumber('QUON_BENCH_TABS', 10);
const TAB_MIB = envNumber('QUON_BENCH_TAB_MB', 50);
const BEGIN = 'BEGIN-2\r\n';
const END = 'END-42';
const TRACE = process.env.QUON_BENCH_TRACE ?? '';
const PROFILE = process.env.QUON_BENCH_PROFILE ?? '';

// Runs in the page before its own scripts: one stream per tab, counted between the markers, and
// the heartbeat that starts when the driver says go.
function tabsProbe({ begin, end }) {
  const b = { streams: new Map(), t0: 0, maxTimerGap: 0, maxFrameGap: 0, frames: 0, running: false };
  window.__benchTabs = b;
  b.start = () => {
    b.t0 = performance.now();
    b.running = true;
    let lastTick = b.t0;
    const tick = () => {
      const now = performance.now();
      b.maxTimerGap = Math.max(b.maxTimerGap, now - lastTick);
      lastTick = now;
      if (b.running) setTimeout(tick, 0);
    };
    let lastFrame = 0;
    const frame = (ts) => {
      if (lastFrame) b.maxFrameGap = Math.max(b.maxFrameGap, ts - lastFrame);
      lastFrame = ts;
      b.frames += 1;
      if (b.running) requestAnimationFrame(frame);
    };
    setTimeout(tick, 0);
    requestAnimationFrame(frame);
  };
  b.stop = () => {
    b.running = false;
  };
  b.summary = () =>
    [...b.streams.entries()].map(([tabId, s]) => ({ tabId, counted: s.endAt >= 0 ? s.endAt - s.beginAt : -1, tEnd: s.tEnd }));
  // Finds `needle` in the stream from offset `from` on, across the seam with the previous chunk.
  function find(s, text, needle, from) {
    const seam = s.carry + text.slice(0, needle.length - 1);
    const k = seam.indexOf(needle);
    if (k >= 0 && s.pos - s.carry.length + k >= from) return s.pos - s.carry.length + k;
    const i = text.indexOf(needle, Math.max(0, from - s.pos));
    return i >= 0 ? s.pos + i : -1;
  }
  window.__quonParseProbe = {
    parsed(tabId, text) {
      if (!b.running || tabId.startsWith('__local_terminal__')) return;
      let s = b.streams.get(tabId);
      if (!s) b.streams.set(tabId, (s = { pos: 0, carry: '', beginAt: -1, endAt: -1, tEnd: 0 }));
      if (s.endAt >= 0) return;
      if (s.beginAt < 0) {
        const at = find(s, text, begin, 0);
        if (at >= 0) s.beginAt = at + begin.length;
      }
      if (s.beginAt >= 0) {
        const at = find(s, text, end, s.beginAt);
        if (at >= 0) {
          s.endAt = at;
          s.tEnd = performance.now();
        }
      }
      s.pos += text.length;
      s.carry = text.length >= 16 ? text.slice(-16) : (s.carry + text).slice(-16);
    },
  };
}

// The figures of one run: what the probe summed up, and the CPU account of the run.
function report(r, size, cpu) {
  const expected = size.bytes + size.lines;
  const ends = r.tabs.map((t) => t.tEnd - r.t0).sort((a, b) => a - b);
  const ms = ends.at(-1) ?? 0;
  const whole = r.tabs.length === TABS && r.tabs.every((t) => t.counted === expected);
  say(
    `${TABS} tabs, cat of ${TAB_MIB} MiB each at once: ${mbPerS(size.bytes * TABS, ms).toFixed(1)} MB/s in all ` +
      `(${(ms / 1000).toFixed(2)} s until the last tab had parsed its last byte; first tab done after ${((ends[0] ?? 0) / 1000).toFixed(2)} s)`,
  );
  say(
    `  every byte arrived in every tab: ${whole ? 'yes' : 'NO'} (` +
      r.tabs.map((t) => (t.counted === expected ? 'ok' : String(t.counted))).join(' ') +
      `; ${expected} UTF-16 units expected each)`,
  );
  say(
    `  responsiveness: longest gap between timer ticks ${r.maxTimerGap.toFixed(1)} ms, ` +
      `between animation frames ${r.maxFrameGap.toFixed(1)} ms; ${(r.frames / (ms / 1000)).toFixed(0)} frames/s`,
  );
  say(`  ${cpu}`);
}

// The same run in a Chromium that no automation watches (openUndrivenPage): ten tabs of a page of
// its own, started by a go file of their own.
async function undrivenTabs(backend, sshd, name, go, size) {
  const probe = `(${tabsProbe})(${JSON.stringify({ begin: BEGIN, end: END })})`;
  const { page, close, openTab, focus } = await openUndrivenPage(backend, sshd, 'bench', probe);
  try {
    const line = `until [ -e ~/${go.split('/').pop()} ]; do sleep 0.05; done; echo BEGIN-$((1+1)); cat ~/${name}; echo END-$((20+22))`;
    for (let i = 0; i < TABS; i++) {
      const id = await openTab();
      await focus(id);
      await page.typeText(line);
      await page.pressEnter();
    }
    say(`the same in a Chromium no automation watches:`);
    await new Promise((res) => setTimeout(res, 500));
    await page.evaluate('window.__benchTabs.start()');
    const cpu0 = cpuSample();
    writeFileSync(go, '');
    const expected = size.bytes + size.lines;
    await waitFor(
      async () => {
        const done = await page.evaluate(
          `(() => { const done = window.__benchTabs.summary().filter((s) => s.counted >= 0); return done.length >= ${TABS} || done.some((s) => s.counted !== ${expected}); })()`,
        );
        if (!done) await new Promise((res) => setTimeout(res, 250));
        return done;
      },
      1500000,
      'undriven page: every tab done',
    );
    const cpu1 = cpuSample();
    const r = await page.evaluate(
      '(() => { const b = window.__benchTabs; b.stop(); return { t0: b.t0, tabs: b.summary(), maxTimerGap: b.maxTimerGap, maxFrameGap: b.maxFrameGap, frames: b.frames }; })()',
    );
    report(r, size, cpuAccount(cpu0, cpu1));
  } finally {
    await close();
  }
}

await runBench('page-ten-tabs', 1800000, async ({ sshd, backend, page, cleanups }) => {
  const name = `quon-bench-tabs-${process.pid}.txt`;
  const remoteFile = join(sshd.home, name);
  const go = join(sshd.home, `quon-bench-tabs-go-${process.pid}`);
  cleanups.push(() => rmSync(remoteFile, { force: true }));
  cleanups.push(() => rmSync(go, { force: true }));
  rmSync(go, { force: true });
  const size = await writeCatFile(remoteFile, TAB_MIB);
  execFileSync('chown', [`${sshd.user}:`, remoteFile]);

  await page.addInitScript(tabsProbe, { begin: BEGIN, end: END });
  const first = await openRemoteTab(page, backend, sshd, 'bench');
  // Each tab waits for the go file before its cat, so that all of them start together.
  const line = `until [ -e ~/${go.split('/').pop()} ]; do sleep 0.05; done; echo BEGIN-$((1+1)); cat ~/${name}; echo END-$((20+22))`;
  await first.typeLine(line);
  const tabIds = [first.tabId];
  const card = page.getByTestId('server-card').filter({ hasText: 'bench' });
  while (tabIds.length < TABS) {
    await card.getByTestId('server-card-connect').click();
    const id = await waitFor(
      () =>
        page
          .locator('[data-testid="tab"][data-status="connected"]')
          .evaluateAll((els, known) => els.map((e) => e.dataset.tabId).find((t) => !t.startsWith('__local_terminal__') && !known.includes(t)), tabIds),
      60000,
      `tab ${tabIds.length + 1}`,
    );
    const rows = page.locator(`[data-testid="terminal-${id}"] .xterm-rows`);
    await waitFor(async () => /[$#]\s*$/m.test(await rows.innerText().catch(() => '')), 30000, `prompt of tab ${tabIds.length + 1}`);
    await page.locator(`[data-testid="terminal-${id}"]`).click();
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
    tabIds.push(id);
  }
  const shown = await page.locator('[data-testid="pane"]').count();
  say(`Chromium ${page.context().browser().version()}, ${TABS} remote tabs in ${shown} pane(s); MB = 10^6 bytes`);

  await page.waitForTimeout(500);
  const browser = page.context().browser();
  const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  if (TRACE) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'toplevel', 'blink', 'v8'] });
  await page.evaluate(() => window.__benchTabs.start());
  const cpu0 = cpuSample();
  writeFileSync(go, '');
  const expected = size.bytes + size.lines;
  await page.waitForFunction(
    ({ n, expected }) => {
      const done = window.__benchTabs.summary().filter((s) => s.counted >= 0);
      return done.length >= n || done.some((s) => s.counted !== expected);
    },
    { n: TABS, expected },
    { timeout: 1500000, polling: 250 },
  );
  const cpu1 = cpuSample();
  const r = await page.evaluate(() => {
    const b = window.__benchTabs;
    b.stop();
    return { t0: b.t0, tabs: b.summary(), maxTimerGap: b.maxTimerGap, maxFrameGap: b.maxFrameGap, frames: b.frames };
  });
  if (TRACE) writeFileSync(TRACE, await browser.stopTracing());
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(PROFILE, JSON.stringify(profile));
    await cdp.detach();
  }
  report(r, size, cpuAccount(cpu0, cpu1));
  // Every tab is still usable afterwards: the shown one answers a command.
  const last = tabIds.at(-1);
  await page.locator(`[data-testid="terminal-${last}"]`).click();
  await page.keyboard.type('echo AFTER-$((6*7))');
  await page.keyboard.press('Enter');
  const rows = page.locator(`[data-testid="terminal-${last}"] .xterm-rows`);
  const answered = await waitFor(async () => /^AFTER-42\s*$/m.test(await rows.innerText().catch(() => '')), 30000, 'answer after the cat')
    .then(() => true)
    .catch(() => false);
  say(`  the shown tab answers a command afterwards: ${answered ? 'yes' : 'NO'}`);
  // The driven page goes (its sessions end after the grace): the undriven run has the machine.
  await page.close();
  const go2 = `${go}-undriven`;
  cleanups.push(() => rmSync(go2, { force: true }));
  await undrivenTabs(backend, sshd, name, go2, size);
});
