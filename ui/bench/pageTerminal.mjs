// A remote terminal of the real page, in Chromium against browser mode and the private sshd:
//  - keystroke to echo: from a key event entering the page until the key leaves on the WebSocket,
//    until the echo's frame reaches the page, until the widget has parsed the echo, and until the next animation frame after that (the
//    frame that shows it);
//  - `cat` of a large text file: from pressing Enter until the widget has parsed the last byte,
//    with a check that every byte arrived and a heartbeat that shows whether the page stayed
//    responsive; the same file through a bare `ssh -tt` in a pty for comparison, and the same
//    text written into xterm.js alone by a script in its page (widgetInChromium.mjs).
// The moment of parsing comes from the page's parse probe (ui/terminal/parseProbe.ts).
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_CAT_MB, size of the file
// in MiB (200); QUON_BENCH_KEYS, keystrokes timed (300); QUON_BENCH_PROFILE, a file to write
// Chromium's CPU profile of the page during the cat to (.cpuprofile, as DevTools opens it).
import { execFileSync, spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cpuAccount, cpuSample, envNumber, mbPerS, openRemoteTab, openUndrivenPage, opensshLogin, quantile, runBench, say, waitFor } from './pageSupport.mjs';
import { BEGIN, CAT_LINE, END, STREAM_DONE, pageProbe, writeCatFile } from './terminalProbe.mjs';
import { widgetInChromium } from './widgetInChromium.mjs';

const CAT_MIB = envNumber('QUON_BENCH_CAT_MB', 200);
const KEYS = envNumber('QUON_BENCH_KEYS', 300);
const PROFILE = process.env.QUON_BENCH_PROFILE ?? '';
const TRACE = process.env.QUON_BENCH_TRACE ?? '';
async function keystrokes(page, tab) {
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  const sent = [];
  const received = [];
  const parsed = [];
  const shown = [];
  const answered = [];
  await page.locator(`[data-testid="terminal-${tab.tabId}"]`).click();
  // A call made while the page does nothing else, on the page's own socket (an id the page never
  // uses, so its transport ignores the answer): the round trip the echo would take without a key.
  const pings = [];
  for (let i = 0; i < 30; i++) {
    pings.push(
      await page.evaluate(async () => {
        const b = window.__bench;
        b.pingAnswer = 0;
        const t0 = performance.now();
        b.socket.send('{"id":-1,"cmd":"get_server_list","args":{}}');
        while (!b.pingAnswer) await new Promise((r) => setTimeout(r, 0));
        return b.pingAnswer - t0;
      }),
    );
    await page.waitForTimeout(20);
  }
  for (let i = 0; i < KEYS; i++) {
    const key = keys[i % keys.length];
    await page.evaluate((k) => Object.assign(window.__bench, { key: k, keyDown: 0, keySent: 0, keyAnswer: 0, keyRecv: 0, keyParsed: 0, keyShown: 0 }), key);
    await page.keyboard.press(key);
    const r = await page.waitForFunction(
      () => {
        const b = window.__bench;
        return b.keyShown ? [b.keySent - b.keyDown, b.keyRecv - b.keyDown, b.keyParsed - b.keyDown, b.keyShown - b.keyDown, b.keyAnswer - b.keyDown] : null;
      },
      null,
      // Polled by a timer, not by animation frames: a frame always pending would make Chromium
      // hold the echo's frame until it is drawn, after every key event.
      { timeout: 5000, polling: 5 },
    );
    const [k, rc, p, s, a] = await r.jsonValue();
    sent.push(k);
    answered.push(a);
    received.push(rc);
    parsed.push(p);
    shown.push(s);
    // Clear the line now and then so that it never wraps.
    if (i % 40 === 39) {
      await page.evaluate(() => (window.__bench.key = null));
      await page.keyboard.press('Control+u');
      await page.waitForTimeout(100);
    }
  }
  await page.evaluate(() => (window.__bench.key = null));
  await page.keyboard.press('Control+u');
  await page.waitForTimeout(100);
  const f = (xs) => `median ${quantile(xs, 0.5).toFixed(2)} ms, p90 ${quantile(xs, 0.9).toFixed(2)} ms`;
  say(`a call from a page doing nothing else: answered in median ${quantile(pings, 0.5).toFixed(2)} ms`);
  say(`keystroke to echo over ${parsed.length} keys, from the key event:`);
  say(`  key sent to the backend ${f(sent)}`);
  say(`  answer to that call    ${f(answered)} (before or after the echo)`);
  say(`  echo frame received    ${f(received)}`);
  say(`  echo parsed            ${f(parsed)}`);
  say(`  echo on screen         ${f(shown)} (the next animation frame)`);
}

async function pageCat(page, tab, file, size) {
  await tab.typeLine('clear');
  await page.waitForTimeout(300);
  await page.locator(`[data-testid="terminal-${tab.tabId}"]`).click();
  await page.keyboard.type(CAT_LINE(file));
  await page.waitForTimeout(300);
  await page.evaluate(() => window.__bench.newStream());
  const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const browser = page.context().browser();
  if (TRACE) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'toplevel', 'blink'] });
  const cpu0 = cpuSample();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__bench.stream.done, null, { timeout: 900000, polling: 250 });
  const cpu1 = cpuSample();
  if (TRACE) writeFileSync(TRACE, await browser.stopTracing());
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(PROFILE, JSON.stringify(profile));
    await cdp.detach();
  }
  const s = await page.evaluate(() => {
    const { t0, tEnd, beginAt, endAt, chunks, frames, maxTimerGap, maxFrameGap } = window.__bench.stream;
    return { t0, tEnd, beginAt, endAt, chunks, frames, maxTimerGap, maxFrameGap };
  });
  const ms = s.tEnd - s.t0;
  const counted = s.endAt - s.beginAt;
  // The remote pty turns every line feed into CR LF.
  const expected = size.bytes + size.lines;
  const lastLine = String(size.lines).padStart(9, '0');
  const screen = await waitFor(async () => {
    const t = await tab.text();
    return /END-42\s*\n.*[$#]\s*$/m.test(t) ? t : null;
  }, 20000, 'prompt after the cat');
  const lastOnScreen = new RegExp(`^${lastLine} .*\\n\\s*END-42`, 'm').test(screen);
  const whole = counted === expected && lastOnScreen;
  say(
    `page cat of ${(size.bytes / 1048576).toFixed(0)} MiB: ${mbPerS(size.bytes, ms).toFixed(1)} MB/s ` +
      `(${(ms / 1000).toFixed(2)} s from Enter until the last byte was parsed, ${s.chunks} chunks)`,
  );
  say(
    `  every byte arrived: ${whole ? 'yes' : 'NO'} (${counted} UTF-16 units parsed between the markers, ` +
      `${expected} expected; last line ${lastOnScreen ? 'on screen' : 'NOT on screen'})`,
  );
  say(
    `  responsiveness during the cat: longest gap between timer ticks ${s.maxTimerGap.toFixed(1)} ms, ` +
      `between animation frames ${s.maxFrameGap.toFixed(1)} ms; ${(s.frames / (ms / 1000)).toFixed(0)} frames/s`,
  );
  say(`  ${cpuAccount(cpu0, cpu1)}`);
  return mbPerS(size.bytes, ms);
}

// The same cat in a Chromium that no automation watches (openUndrivenPage): Playwright copies
// every WebSocket frame out of Chromium to itself; this figure is what a person's browser on this
// machine does without that.
async function undrivenCat(backend, sshd, serverName, file, size) {
  const { page, close, openTab, focus } = await openUndrivenPage(backend, sshd, serverName, `(${pageProbe})(${JSON.stringify({ begin: BEGIN, end: END })})`);
  try {
    const tabId = await openTab();
    const renderer = await page.evaluate('navigator.webdriver ? "DOM renderer" : "WebGL renderer where it has WebGL"');
    await page.evaluate(`window.__bench.tabId = ${JSON.stringify(tabId)}`);
    await focus(tabId);
    // Keystroke to echo, as in keystrokes(): the page itself waits for the echo on the screen.
    const parsed = [];
    for (let i = 0; i < KEYS; i++) {
      const key = 'abcdefghijklmnopqrstuvwxyz'[i % 26];
      await page.evaluate(`Object.assign(window.__bench, { key: '${key}', keyDown: 0, keySent: 0, keyAnswer: 0, keyRecv: 0, keyParsed: 0, keyShown: 0 }); true`);
      await page.pressKey(key);
      // Polled after the key, as Playwright's waitForFunction does: a timer already pending when
      // the key arrives would run among the echo's tasks.
      parsed.push(
        await page.evaluate(
          `new Promise((resolve, reject) => { const until = performance.now() + 5000; const poll = () => { const b = window.__bench;` +
            ` if (b.keyShown) resolve(b.keyParsed - b.keyDown); else if (performance.now() > until) reject(new Error('no echo')); else setTimeout(poll, 5); }; poll(); })`,
        ),
      );
      if (i % 40 === 39) {
        await page.evaluate('window.__bench.key = null');
        await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'u', code: 'KeyU', modifiers: 2, windowsVirtualKeyCode: 85 });
        await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'u', code: 'KeyU', modifiers: 2, windowsVirtualKeyCode: 85 });
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await page.evaluate('window.__bench.key = null');
    say(
      `keystroke to echo parsed in a Chromium no automation watches, ${parsed.length} keys: ` +
        `median ${quantile(parsed, 0.5).toFixed(2)} ms, p90 ${quantile(parsed, 0.9).toFixed(2)} ms`,
    );
    await page.typeText('clear');
    await page.pressEnter();
    await new Promise((r) => setTimeout(r, 300));
    await page.typeText(CAT_LINE(file));
    await new Promise((r) => setTimeout(r, 300));
    await page.evaluate('window.__bench.newStream()');
    const cpu0 = cpuSample();
    await page.pressEnter();
    const s = await waitFor(
      async () => {
        const r = await page.evaluate(STREAM_DONE);
        if (!r) await new Promise((res) => setTimeout(res, 200));
        return r;
      },
      900000,
      'undriven page: end of the cat',
    );
    const cpu1 = cpuSample();
    const ms = s.tEnd - s.t0;
    const whole = s.endAt - s.beginAt === size.bytes + size.lines;
    say(
      `page cat in a Chromium no automation watches (${renderer}): ${mbPerS(size.bytes, ms).toFixed(1)} MB/s ` +
        `(${(ms / 1000).toFixed(2)} s, ${s.chunks} chunks; every byte arrived: ${whole ? 'yes' : 'NO'}; ` +
        `longest timer gap ${s.maxTimerGap.toFixed(1)} ms, ${(s.frames / (ms / 1000)).toFixed(0)} frames/s)`,
    );
    say(`  ${cpuAccount(cpu0, cpu1)}`);
    return mbPerS(size.bytes, ms);
  } finally {
    await close();
  }
}

// The same file through `ssh -tt` in a pty made by script(1), from the first marker to the last.
async function bareCat(scratch, sshd, file, size) {
  const login = opensshLogin(scratch, sshd);
  const ssh = ['ssh', '-tt', '-p', String(sshd.port), ...login.options, `${sshd.user}@127.0.0.1`, `'${CAT_LINE(file)}'`];
  const child = spawn('script', ['-q', '-e', '-c', ssh.join(' '), '/dev/null'], {
    env: login.env,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const s = { pos: 0, carry: '', beginAt: -1, endAt: -1, t0: 0, t1: 0, cpu0: null, cpu1: null };
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('bare ssh: no end marker within 600 s')), 600000);
    child.stdout.setEncoding('latin1');
    child.stdout.on('data', (text) => {
      const seam = s.carry + text;
      const base = s.pos - s.carry.length;
      if (s.beginAt < 0) {
        const k = seam.indexOf(BEGIN);
        if (k >= 0) {
          s.beginAt = base + k + BEGIN.length;
          s.t0 = performance.now();
          s.cpu0 = cpuSample();
        }
      }
      if (s.beginAt >= 0 && s.endAt < 0) {
        const k = seam.indexOf(END, Math.max(0, s.beginAt - base));
        if (k >= 0) {
          s.endAt = base + k;
          s.t1 = performance.now();
          s.cpu1 = cpuSample();
          clearTimeout(timer);
          resolve();
        }
      }
      s.pos += text.length;
      s.carry = seam.slice(-16);
    });
    child.on('exit', () => {
      clearTimeout(timer);
      if (s.endAt < 0) reject(new Error('bare ssh ended before the end marker'));
    });
  });
  try {
    await done;
  } finally {
    child.stdin.end();
    child.kill('SIGTERM');
  }
  // Timed from the first marker, so the login is left out; the page figure includes the Enter.
  const ms = s.t1 - s.t0;
  const whole = s.endAt - s.beginAt === size.bytes + size.lines;
  say(
    `bare ssh -tt in a pty, same file: ${mbPerS(size.bytes, ms).toFixed(1)} MB/s (${(ms / 1000).toFixed(2)} s` +
      ` between the markers; every byte arrived: ${whole ? 'yes' : 'NO'})`,
  );
  say(`  ${cpuAccount(s.cpu0, s.cpu1)}`);
  return mbPerS(size.bytes, ms);
}

await runBench('page-terminal', 1800000, async ({ sshd, backend, page, scratch, cleanups }) => {
  const name = `quon-bench-cat-${process.pid}.txt`;
  const remoteFile = join(sshd.home, name);
  cleanups.push(() => rmSync(remoteFile, { force: true }));
  const size = await writeCatFile(remoteFile, CAT_MIB);
  execFileSync('chown', [`${sshd.user}:`, remoteFile]);

  await page.addInitScript(pageProbe, { begin: BEGIN, end: END });
  const tab = await openRemoteTab(page, backend, sshd);
  await page.evaluate((id) => (window.__bench.tabId = id), tab.tabId);
  // Under automation the page keeps xterm.js's DOM renderer (terminal/xtermWidget.ts says why).
  const renderer = await page.evaluate(() => (navigator.webdriver ? 'DOM renderer' : 'WebGL renderer'));
  await tab.typeLine('stty size | sed "s/^/SIZE-/"');
  const [, rows, cols] = await waitFor(async () => /^SIZE-(\d+) (\d+)\s*$/m.exec(await tab.text()), 10000, 'stty size');
  say(`Chromium ${page.context().browser().version()}, ${renderer}, terminal ${cols}x${rows}; MB = 10^6 bytes`);

  await keystrokes(page, tab);
  const ours = await pageCat(page, tab, `~/${name}`, size);
  const undriven = await undrivenCat(backend, sshd, 'bench', `~/${name}`, size);
  const bare = await bareCat(scratch, sshd, `~/${name}`, size);
  const widget = await widgetInChromium(page.context().browser(), { mib: CAT_MIB, cols: Number(cols), rows: Number(rows), say });
  const ratio = (x) => (bare > 0 ? (x / bare).toFixed(2) : '-');
  say(`page / bare ssh: ${ratio(ours)} (driven by Playwright), ${ratio(undriven)} (undriven); xterm.js alone / bare ssh: ${ratio(widget)}`);
});
