// Shared pieces of the page benchmarks that drive the real page in Chromium against browser mode
// and the private sshd: start-up and teardown with a deadline, a remote tab opened as a person
// opens it, and OpenSSH run with the test account's password.
import { spawn } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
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
