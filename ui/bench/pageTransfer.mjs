// Transfers started from the real page, in Chromium against browser mode and the private sshd,
// against OpenSSH sftp on the same server in the same run:
//  - upload: the pane's upload button, the file chosen in the picker, until the page reports the
//    file in place in the shell's folder (upload to /tmp, then the move typed into the shell);
//  - download: the remote browser, the row selected, "下一步", the folder chosen, until the page
//    reports the file unpacked in that folder (packing on the server, fetch, unpack).
// Each side is timed from the click to its end, connection set-up included.
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_MB, size of the file in
// MiB (512).
import { randomFillSync } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, openSync, closeSync, writeSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { envNumber, mbPerS, openRemoteTab, opensshLogin, run, runBench, say, waitFor } from './pageSupport.mjs';

const MIB = envNumber('QUON_BENCH_MB', 512);

// Incompressible bytes: the archive the download packs is then as large as the file.
function writeNoise(path, mib) {
  const fd = openSync(path, 'w');
  const block = Buffer.alloc(4 << 20);
  try {
    for (let left = mib << 20; left > 0; left -= block.length) {
      randomFillSync(block);
      writeSync(fd, block, 0, Math.min(left, block.length));
    }
  } finally {
    closeSync(fd);
  }
}

function identical(a, b) {
  try {
    if (statSync(a).size !== statSync(b).size) return false;
    execFileSync('cmp', ['-s', a, b]);
    return true;
  } catch {
    return false;
  }
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The tab's screen with its rows joined end to end, so that a line the widget wrapped reads whole.
function screenText(page, tabId) {
  return page.evaluate(
    (id) => document.querySelector(`[data-testid="terminal-${id}"] .xterm-rows`)?.textContent ?? '',
    tabId,
  );
}

// Waits inside the page (no round trip per look) until the tab's screen shows `pattern`;
// answers when, on this process's clock.
async function until(page, tabId, pattern, what, ms) {
  await page
    .waitForFunction(
      ({ id, source }) =>
        new RegExp(source).test(document.querySelector(`[data-testid="terminal-${id}"] .xterm-rows`)?.textContent ?? ''),
      { id: tabId, source: pattern },
      { timeout: ms, polling: 20 },
    )
    .catch(() => {
      throw new Error(`no "${what}" in the terminal within ${ms / 1000} s`);
    });
  return performance.now();
}

async function sftp(scratch, sshd, commands) {
  const login = opensshLogin(scratch, sshd);
  const batch = join(scratch, 'batch');
  writeFileSync(batch, commands);
  const t0 = performance.now();
  const r = await run('sftp', ['-q', ...login.options, '-b', batch, '-P', String(sshd.port), `${sshd.user}@127.0.0.1`], {
    env: login.env,
  });
  const ms = performance.now() - t0;
  if (r.code !== 0) throw new Error(`OpenSSH sftp failed (${r.code}): ${r.stderr}`);
  return ms;
}

function ratioLine(what, bytes, oursMs, theirsMs) {
  const o = mbPerS(bytes, oursMs);
  const t = mbPerS(bytes, theirsMs);
  say(
    `  ${what.padEnd(9)} page ${o.toFixed(1).padStart(7)} MB/s (${(oursMs / 1000).toFixed(2)} s)   ` +
      `OpenSSH sftp ${t.toFixed(1).padStart(7)} MB/s (${(theirsMs / 1000).toFixed(2)} s)   page/OpenSSH ${(o / t).toFixed(2)}`,
  );
}

await runBench('page-transfer', 3600000, async ({ sshd, backend, page, scratch, answers, cleanups }) => {
  const remoteDir = join(sshd.home, `quon-bench-xfer-${process.pid}`);
  mkdirSync(remoteDir);
  cleanups.push(() => rmSync(remoteDir, { recursive: true, force: true }));
  execFileSync('chown', [`${sshd.user}:`, remoteDir]);
  const source = join(scratch, 'big.bin');
  writeNoise(source, MIB);
  const bytes = statSync(source).size;

  const tab = await openRemoteTab(page, backend, sshd);
  await tab.typeLine(`cd ${remoteDir} && echo in-$((40+2))`);
  await waitFor(async () => /^in-42\s*$/m.test(await tab.text()), 10000, 'cd');
  say(`${MIB} MiB of random bytes; MB = 10^6 bytes; both sides timed from the start of the action, connection included`);

  // The answer file is consumed by position and re-read at every dialog, so it only grows.
  const given = [{ paths: [source] }];
  writeFileSync(answers, JSON.stringify(given));

  // Upload through the picker.
  let t0 = performance.now();
  await tab.pane.getByTestId('pane-upload').click();
  let t1 = await until(page, tab.tabId, '已完成：\\./big\\.bin', 'upload done', 1800000);
  const uploadMs = t1 - t0;
  const uploaded = join(remoteDir, 'big.bin');
  const uploadOk = identical(source, uploaded);
  const putMs = await sftp(scratch, sshd, `put ${source} ${remoteDir}/openssh.bin\n`);
  const putOk = identical(source, join(remoteDir, 'openssh.bin'));
  rmSync(join(remoteDir, 'openssh.bin'), { force: true });

  // Download of the uploaded file through the remote browser.
  const into = join(scratch, 'dl');
  mkdirSync(into);
  given.push({ dialog: 'folder', path: into });
  writeFileSync(answers, JSON.stringify(given));
  await tab.pane.getByTestId('pane-download').click();
  const dialog = page.getByTestId('remote-browser');
  await dialog.waitFor({ state: 'visible', timeout: 10000 });
  const row = dialog.locator('[data-testid="remote-browser-row"][data-name="big.bin"]');
  await row.waitFor({ timeout: 10000 });
  await row.click();
  t0 = performance.now();
  await dialog.getByTestId('remote-browser-next').click();
  const packed = await until(page, tab.tabId, 'pack ok path=\\S+ size=\\d+ bytes', 'pack ok', 600000);
  t1 = await until(page, tab.tabId, `已完成：${escapeRe(into)}`, 'download done', 1800000);
  const downloadMs = t1 - t0;
  const archive = Number(/pack ok path=\S+ size=(\d+) bytes/.exec(await screenText(page, tab.tabId))?.[1] ?? 0);
  const downloadOk = identical(source, join(into, 'big.bin'));
  rmSync(into, { recursive: true, force: true });
  const got = join(scratch, 'openssh-get.bin');
  const getMs = await sftp(scratch, sshd, `get ${uploaded} ${got}\n`);
  const getOk = identical(source, got);
  rmSync(got, { force: true });

  ratioLine('upload', bytes, uploadMs, putMs);
  ratioLine('download', bytes, downloadMs, getMs);
  say(
    `  download parts: packing on the server ${((packed - t0) / 1000).toFixed(2)} s (archive ${(archive / 1e6).toFixed(1)} MB), ` +
      `fetch and unpack ${((t1 - packed) / 1000).toFixed(2)} s = ${mbPerS(archive, t1 - packed).toFixed(1)} MB/s of archive`,
  );
  const ok = (b) => (b ? 'yes' : 'NO');
  say(
    `  files identical to the source: page upload ${ok(uploadOk)}, page download ${ok(downloadOk)}, ` +
      `sftp put ${ok(putOk)}, sftp get ${ok(getOk)}`,
  );
});
