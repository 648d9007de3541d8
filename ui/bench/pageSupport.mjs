// Shared pieces of the page benchmarks that drive the real page in Chromium against browser mode
// and the private sshd: start-up and teardown with a deadline, a remote tab opened as a person
// opens it, and OpenSSH run with the test account's password.
import { spawn } from 'node:child_process';
import { chmodSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, launchBrowser, startBackend, startSshd, tempDir, waitFor } from '../e2e/support.mjs';

export { waitFor };

export const say = (line) => console.log(line);

/** Megabytes of 10^6 bytes per second. */
export const mbPerS = (bytes, ms) => (ms > 0 ? bytes / 1e6 / (ms / 1000) : 0);

export function envNumber(name, fallback) {
  const v = Number(process.env[name]);
  return process.env[name] && Number.isFinite(v) && v > 0 ? v : fallback;
}

export function quantile(xs, q) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : 0;
}

const TICKS_PER_S = 100; // USER_HZ on Linux

/** What a process is called in the CPU accounts: its name, and Chromium's process type. */
function processKind(pid, comm) {
  if (comm.startsWith('kworker/')) return 'kernel workers';
  if (!/chrom/i.test(comm)) return comm;
  try {
    const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'latin1'));
    return `chromium ${type ? type[1] : 'browser'}`;
  } catch {
    return 'chromium';
  }
}

/**
 * CPU seconds used so far: by the whole machine (`busy` and `all`, core seconds since boot) and
 * by each live process, keyed by pid. Two of these give what a measured stretch cost and where.
 */
export function cpuSample() {
  const [, ...f] = readFileSync('/proc/stat', 'latin1').split('\n')[0].trim().split(/\s+/).map(Number);
  const idle = f[3] + (f[4] ?? 0);
  const all = f.slice(0, 8).reduce((a, b) => a + b, 0);
  const procs = new Map();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const st = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const close = st.lastIndexOf(')');
      const comm = st.slice(st.indexOf('(') + 1, close);
      const rest = st.slice(close + 2).split(' ');
      // utime and stime are fields 14 and 15, the start time field 22; `rest` starts at field 3.
      procs.set(pid, { comm, start: rest[19], ticks: Number(rest[11]) + Number(rest[12]) });
    } catch {
      // Gone between the listing and the read.
    }
  }
  return { busy: (all - idle) / TICKS_PER_S, all: all / TICKS_PER_S, procs };
}

/**
 * One line on where the CPU went between two samples: the machine's busy core seconds and the
 * processes that used at least a twentieth of a core second, grouped by kind. Processes that
 * ended in between are counted in the machine's figure only.
 */
export function cpuAccount(before, after) {
  const kinds = new Map();
  for (const [pid, p] of after.procs) {
    const was = before.procs.get(pid);
    const used = (p.ticks - (was && was.start === p.start ? was.ticks : 0)) / TICKS_PER_S;
    if (used <= 0) continue;
    const kind = processKind(pid, p.comm);
    kinds.set(kind, (kinds.get(kind) ?? 0) + used);
  }
  const busy = after.busy - before.busy;
  const named = [...kinds.values()].reduce((a, b) => a + b, 0);
  const parts = [...kinds]
    .filter(([, s]) => s >= 0.05)
    .sort((a, b) => b[1] - a[1])
    .map(([k, s]) => `${k} ${s.toFixed(2)}`);
  // Processes that ended within the stretch (a remote `cat`) and interrupts are in neither sample.
  if (busy - named >= 0.05) parts.push(`ended or unattributed ${(busy - named).toFixed(2)}`);
  return `CPU ${busy.toFixed(2)} core s busy of ${(after.all - before.all).toFixed(2)}: ${parts.join(', ')}`;
}

/**
 * Runs `body(ctx)` with the sshd, the backend (with a dialog answer file), a browser page and a
 * scratch folder, and tears all of it down afterwards: on success, on failure, on SIGTERM and
 * when `deadlineMs` passes. Never throws; sets the exit code instead.
 */
export async function runBench(name, deadlineMs, body) {
  const cleanups = [];
  let cleaned = false;
  const cleanup = async () => {
    if (cleaned) return;
    cleaned = true;
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch {
        // Teardown goes on with the rest.
      }
    }
  };
  const abort = (why) => {
    say(`${name} stopped: ${why}`);
    process.exitCode = 1;
    // The deadline also covers a teardown that hangs.
    setTimeout(() => process.exit(1), 30000).unref();
    void cleanup().then(() => process.exit(1));
  };
  const deadline = setTimeout(() => abort(`no result within ${Math.round(deadlineMs / 1000)} s`), deadlineMs);
  process.once('SIGTERM', () => abort('terminated'));
  process.once('SIGINT', () => abort('interrupted'));
  try {
    const sshd = await startSshd();
    if (sshd.skip) {
      say(`${name} skipped: no sshd: ${sshd.skip}`);
      return;
    }
    cleanups.push(() => sshd.stop());
    const scratch = tempDir('quon-bench-');
    cleanups.push(() => scratch.remove());
    const answers = join(scratch.path, 'answers.json');
    writeFileSync(answers, '[]');
    const backend = await startBackend({ args: ['--dialog-answers', answers] });
    cleanups.push(() => backend.stop());
    const browser = await launchBrowser();
    cleanups.push(() => browser.close());
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await body({ sshd, backend, browser, page, scratch: scratch.path, answers, cleanups });
  } catch (e) {
    say(`${name} failed: ${e?.stack ?? e}`);
    process.exitCode = 1;
  } finally {
    clearTimeout(deadline);
    await cleanup();
  }
}

/** Adds the server with the form, double-clicks its card and waits for the shell prompt. */
export async function openRemoteTab(page, backend, sshd, name = 'bench') {
  await page.goto(backend.url);
  await page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  const tabId = await connectNewServer(page, sshd, name);
  const rows = page.locator(`[data-testid="terminal-${tabId}"] .xterm-rows`);
  const text = () => rows.innerText().catch(() => '');
  return {
    tabId,
    text,
    pane: page.locator(`[data-testid="pane"][data-tab-id="${tabId}"]`),
    async typeLine(line) {
      await page.locator(`[data-testid="terminal-${tabId}"]`).click();
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
    },
  };
}

/**
 * Environment for OpenSSH clients logging in as the test account: the password comes from an
 * askpass helper (as in bench/bench_sftp.cpp), host keys go to a known_hosts file of our own.
 */
export function opensshLogin(scratch, sshd) {
  const askpass = join(scratch, 'askpass');
  writeFileSync(askpass, `#!/bin/sh\necho '${sshd.password}'\n`);
  chmodSync(askpass, 0o700);
  return {
    env: { ...process.env, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force' },
    options: [
      '-o', 'BatchMode=no',
      '-o', `UserKnownHostsFile=${join(scratch, 'known_hosts_openssh')}`,
      '-o', 'GlobalKnownHostsFile=/dev/null',
      '-o', 'StrictHostKeyChecking=accept-new',
      '-o', 'PubkeyAuthentication=no',
      '-o', 'PreferredAuthentications=password',
    ],
  };
}

/**
 * Chromium with no automation attached to its pages' network: DevTools over a pipe (fds 3 and 4,
 * NUL-separated JSON), one page target, and only the Target, Page, Runtime, Emulation and Input
 * domains.
 * Playwright turns on DevTools' network inspection, which copies every WebSocket frame's payload
 * out of Chromium to the driver; a person's browser does none of that.
 */
export async function launchBareChromium({ width = 1400, height = 900 } = {}) {
  const chromium = spawn(
    '/usr/bin/chromium',
    [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      // A headless page is never in front; a person's window is, and is not throttled.
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
      '--remote-debugging-pipe', `--window-size=${width},${height}`, 'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const exited = new Promise((resolve) => chromium.on('exit', resolve));
  chromium.on('error', () => {});
  let nextId = 0;
  const waiting = new Map();
  let text = '';
  chromium.stdio[4].setEncoding('utf8');
  chromium.stdio[4].on('data', (d) => {
    text += d;
    for (let k = text.indexOf('\0'); k >= 0; k = text.indexOf('\0')) {
      const m = JSON.parse(text.slice(0, k));
      text = text.slice(k + 1);
      waiting.get(m.id)?.(m);
      waiting.delete(m.id);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      waiting.set(id, (m) => (m.error ? reject(new Error(`${method}: ${m.error.message}`)) : resolve(m.result)));
      chromium.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  const close = async () => {
    chromium.kill();
    await exited;
  };
  try {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = {
      send: (method, params) => send(method, params, sessionId),
      /** The value of a page expression (awaited if it is a promise); thrown if it threw. */
      async evaluate(expression) {
        const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
        return r.result.value;
      },
      async pressEnter() {
        const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, nativeVirtualKeyCode: 13 };
        await send('Input.dispatchKeyEvent', { type: 'keyDown', text: '\r', ...key }, sessionId);
        await send('Input.dispatchKeyEvent', { type: 'keyUp', ...key }, sessionId);
      },
      typeText: (t) => send('Input.insertText', { text: t }, sessionId),
      /** A printable key, pressed and released as a keyboard does. */
      async pressKey(k) {
        const code = k.toUpperCase().charCodeAt(0);
        const key = { key: k, code: `Key${k.toUpperCase()}`, windowsVirtualKeyCode: code, nativeVirtualKeyCode: code };
        await send('Input.dispatchKeyEvent', { type: 'keyDown', text: k, unmodifiedText: k, ...key }, sessionId);
        await send('Input.dispatchKeyEvent', { type: 'keyUp', ...key }, sessionId);
      },
    };
    return { page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * The real page in a Chromium that no automation watches (launchBareChromium), with `probe` (the
 * source of a script) run before the page's own, and the private sshd's server added with the
 * form (a browser keeps its list of servers to itself). `openTab()` opens a new tab on that
 * server and answers its id once it shows the prompt; `focus(tabId)` puts the keyboard into it.
 */
export async function openUndrivenPage(backend, sshd, serverName, probe) {
  const { page, close } = await launchBareChromium();
  try {
    await page.send('Page.enable');
    // A person's window has the focus; a headless one does not unless told.
    await page.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: probe });
    await page.send('Page.navigate', { url: backend.url });
    const until = (expression, ms, what) => waitFor(() => page.evaluate(expression), ms, `undriven page: ${what}`);
    await until(`!!document.querySelector('[data-status="ready"]')`, 30000, 'ready');
    await page.evaluate(`document.querySelector('[data-testid="empty-add"]').click()`);
    const field = async (selector, value) => {
      const input = `(() => { const e = document.querySelector('[data-testid="server-form"] ${selector}'); return e?.matches('input') ? e : e?.querySelector('input'); })()`;
      await until(`!!${input}`, 10000, selector);
      await page.evaluate(`${input}.focus(); ${input}.select(); true`);
      await page.typeText(value);
      await page.evaluate(`${input}.blur(); true`);
    };
    await field('[data-testid="form-name"]', serverName);
    await field('[data-testid="form-host"]', '127.0.0.1');
    await field('.el-input-number', String(sshd.port));
    await field('[data-testid="form-username"]', sshd.user);
    await field('[data-testid="form-password"]', sshd.password);
    await page.evaluate(`document.querySelector('[data-testid="form-submit"]').click()`);
    await until(`!document.querySelector('[data-testid="server-form"]')?.offsetParent`, 10000, 'form closed');
    const card = `[...document.querySelectorAll('[data-testid="server-card"]')].find((c) => c.textContent.includes(${JSON.stringify(serverName)}))`;
    await until(`!!${card}`, 30000, 'server card');
    const known = [];
    const openTab = async () => {
      await page.evaluate(`${card}.querySelector('[data-testid="server-card-connect"]').click()`);
      const tabId = await until(
        `[...document.querySelectorAll('[data-testid="tab"][data-status="connected"]')].map((e) => e.dataset.tabId)` +
          `.find((id) => !id.startsWith('__local_terminal__') && !${JSON.stringify(known)}.includes(id)) ?? null`,
        60000,
        `tab ${known.length + 1}`,
      );
      known.push(tabId);
      const screen = `(document.querySelector('[data-testid="terminal-${tabId}"] .xterm-rows')?.innerText ?? '')`;
      await until(`/[$#]\\s*$/m.test(${screen})`, 30000, `prompt of tab ${known.length}`);
      return tabId;
    };
    const focus = (tabId) => page.evaluate(`document.querySelector('[data-testid="terminal-${tabId}"] textarea').focus(); true`);
    return { page, close, openTab, focus };
  } catch (e) {
    await close();
    throw e;
  }
}

/** Runs a program to its end; resolves with its exit code and standard error. */
export function run(cmd, args, opts = {}, timeoutMs = 600000) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], ...opts });
    let err = '';
    p.stderr?.on('data', (d) => (err += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('error', reject);
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stderr: err });
    });
  });
}
