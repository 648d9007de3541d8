// A remote terminal of the real page, in Chromium against browser mode and the private sshd:
//  - keystroke to echo: from a key event entering the page until the key leaves on the WebSocket,
//    until the echo's frame reaches the page, until the widget has parsed the echo, and until the next animation frame after that (the
//    frame that shows it);
//  - `cat` of a large text file: from pressing Enter until the widget has parsed the last byte,
//    with a check that every byte arrived and a heartbeat that shows whether the page stayed
//    responsive; the same file through a bare `ssh -tt` in a pty for comparison.
// The moment of parsing comes from the page's parse probe (ui/terminal/parseProbe.ts).
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_CAT_MB, size of the file
// in MiB (200); QUON_BENCH_KEYS, keystrokes timed (300).
import { execFileSync, spawn } from 'node:child_process';
import { createWriteStream, rmSync } from 'node:fs';
import { join } from 'node:path';
import { envNumber, mbPerS, openRemoteTab, opensshLogin, quantile, runBench, say, waitFor } from './pageSupport.mjs';

const CAT_MIB = envNumber('QUON_BENCH_CAT_MB', 200);
const KEYS = envNumber('QUON_BENCH_KEYS', 300);
const BEGIN = 'BEGIN-2\r\n';
const END = 'END-42';
const CAT_LINE = (file) => `echo BEGIN-$((1+1)); cat ${file}; echo END-$((20+22))`;

// Runs in the page before its own scripts: the parse probe and the timing state the driver reads.
function pageProbe({ begin, end }) {
  const b = {
    tabId: '',
    key: null,
    keyDown: 0,
    keySent: 0,
    keyRecv: 0,
    keyParsed: 0,
    keyShown: 0,
    stream: null,
  };
  window.__bench = b;

  // Finds `needle` in `text` from `from` on, or across the seam with the previous chunk; answers
  // its offset in the whole stream.
  function find(s, text, needle, from) {
    const seam = s.carry + text.slice(0, needle.length - 1);
    const k = seam.indexOf(needle);
    if (k >= 0 && s.pos - s.carry.length + k >= from) return s.pos - s.carry.length + k;
    const i = text.indexOf(needle, Math.max(0, from - s.pos));
    return i >= 0 ? s.pos + i : -1;
  }

  function heartbeat(s) {
    let lastTick = performance.now();
    const tick = () => {
      const now = performance.now();
      s.maxTimerGap = Math.max(s.maxTimerGap, now - lastTick);
      lastTick = now;
      if (!s.done) setTimeout(tick, 0);
    };
    let lastFrame = 0;
    const frame = (ts) => {
      if (lastFrame) s.maxFrameGap = Math.max(s.maxFrameGap, ts - lastFrame);
      lastFrame = ts;
      s.frames += 1;
      if (!s.done) requestAnimationFrame(frame);
    };
    setTimeout(tick, 0);
    requestAnimationFrame(frame);
  }

  b.newStream = () => {
    b.stream = {
      t0: 0,
      tEnd: 0,
      pos: 0,
      carry: '',
      beginAt: -1,
      endAt: -1,
      chunks: 0,
      frames: 0,
      maxTimerGap: 0,
      maxFrameGap: 0,
      done: false,
    };
  };

  // The echo's frame as it arrives, before the page's own handler sees it.
  const Native = WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (m) => {
        if (b.keySent && !b.keyRecv && typeof m.data === 'string' && m.data.includes('ssh-output') && m.data.includes(b.key)) {
          b.keyRecv = performance.now();
        }
      });
    }
  };

  // Only looks at the frames the page sends; the first command after the key carries it.
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (b.keyDown && !b.keySent && typeof data === 'string' && data.includes('"ssh_send_cmd"')) {
      b.keySent = performance.now();
    }
    return send.call(this, data);
  };

  window.addEventListener(
    'keydown',
    (ev) => {
      const now = performance.now();
      if (b.key !== null && ev.key === b.key && !b.keyDown) b.keyDown = now;
      const s = b.stream;
      if (s && !s.t0 && ev.key === 'Enter') {
        s.t0 = now;
        heartbeat(s);
      }
    },
    true,
  );

  window.__quonParseProbe = {
    parsed(tabId, text) {
      if (tabId !== b.tabId) return;
      const now = performance.now();
      if (b.key !== null && b.keyDown && !b.keyParsed && text.includes(b.key)) {
        b.keyParsed = now;
        // xterm.js asks for its render frame while parsing, so this frame callback runs after
        // the rows have been drawn.
        requestAnimationFrame(() => {
          b.keyShown = performance.now();
        });
      }
      const s = b.stream;
      if (!s || !s.t0 || s.done) return;
      s.chunks += 1;
      if (s.beginAt < 0) {
        const at = find(s, text, begin, 0);
        if (at >= 0) s.beginAt = at + begin.length;
      }
      if (s.beginAt >= 0) {
        const at = find(s, text, end, s.beginAt);
        if (at >= 0) {
          s.endAt = at;
          s.tEnd = now;
          s.done = true;
        }
      }
      s.pos += text.length;
      s.carry = text.length >= 16 ? text.slice(-16) : (s.carry + text).slice(-16);
    },
  };
}

// Lines of printable ASCII, each with its number: "000000001 " and 70 characters that shift from
// line to line. Answers the byte and line counts.
async function writeCatFile(path, mib) {
  const lineLen = 80;
  const lines = Math.floor((mib * 1048576) / lineLen);
  const printable = Array.from({ length: 94 }, (_, i) => String.fromCharCode(33 + i)).join('');
  const ring = printable + printable;
  const out = createWriteStream(path);
  const perBlock = 8192;
  for (let first = 1; first <= lines; first += perBlock) {
    let block = '';
    for (let n = first; n < Math.min(first + perBlock, lines + 1); n++) {
      const shift = n % 94;
      block += String(n).padStart(9, '0') + ' ' + ring.slice(shift, shift + 69) + '\n';
    }
    if (!out.write(block)) await new Promise((r) => out.once('drain', r));
  }
  await new Promise((resolve, reject) => out.end((e) => (e ? reject(e) : resolve())));
  return { bytes: lines * lineLen, lines };
}

async function keystrokes(page, tab) {
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  const sent = [];
  const received = [];
  const parsed = [];
  const shown = [];
  await page.locator(`[data-testid="terminal-${tab.tabId}"]`).click();
  for (let i = 0; i < KEYS; i++) {
    const key = keys[i % keys.length];
    await page.evaluate((k) => Object.assign(window.__bench, { key: k, keyDown: 0, keySent: 0, keyRecv: 0, keyParsed: 0, keyShown: 0 }), key);
    await page.keyboard.press(key);
    const r = await page.waitForFunction(
      () => {
        const b = window.__bench;
        return b.keyShown ? [b.keySent - b.keyDown, b.keyRecv - b.keyDown, b.keyParsed - b.keyDown, b.keyShown - b.keyDown] : null;
      },
      null,
      { timeout: 5000 },
    );
    const [k, rc, p, s] = await r.jsonValue();
    sent.push(k);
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
  say(`keystroke to echo over ${parsed.length} keys, from the key event:`);
  say(`  key sent to the backend ${f(sent)}`);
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
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__bench.stream.done, null, { timeout: 900000, polling: 250 });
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
  return mbPerS(size.bytes, ms);
}

// The same file through `ssh -tt` in a pty made by script(1), from the first marker to the last.
async function bareCat(scratch, sshd, file, size) {
  const login = opensshLogin(scratch, sshd);
  const ssh = ['ssh', '-tt', '-p', String(sshd.port), ...login.options, `${sshd.user}@127.0.0.1`, `'${CAT_LINE(file)}'`];
  const child = spawn('script', ['-q', '-e', '-c', ssh.join(' '), '/dev/null'], {
    env: login.env,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const s = { pos: 0, carry: '', beginAt: -1, endAt: -1, t0: 0, t1: 0 };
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
        }
      }
      if (s.beginAt >= 0 && s.endAt < 0) {
        const k = seam.indexOf(END, Math.max(0, s.beginAt - base));
        if (k >= 0) {
          s.endAt = base + k;
          s.t1 = performance.now();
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
  // Under automation the page keeps xterm.js's DOM renderer (TerminalView.vue says why).
  const renderer = await page.evaluate(() => (navigator.webdriver ? 'DOM renderer' : 'WebGL renderer'));
  await tab.typeLine('stty size | sed "s/^/SIZE-/"');
  const [, rows, cols] = await waitFor(async () => /^SIZE-(\d+) (\d+)\s*$/m.exec(await tab.text()), 10000, 'stty size');
  say(`Chromium ${page.context().browser().version()}, ${renderer}, terminal ${cols}x${rows}; MB = 10^6 bytes`);

  await keystrokes(page, tab);
  const ours = await pageCat(page, tab, `~/${name}`, size);
  const bare = await bareCat(scratch, sshd, `~/${name}`, size);
  say(`page / bare ssh: ${bare > 0 ? (ours / bare).toFixed(2) : '-'}`);
});
