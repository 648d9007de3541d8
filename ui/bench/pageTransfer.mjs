// Transfers started from the real page, in Chromium against browser mode and the private sshd,
// against OpenSSH sftp on the same server in the same run:
//  - upload: the pane's upload button, the file chosen in the picker, until the page reports the
//    file in place in the shell's folder (upload to /tmp, then the move typed into the shell);
//  - download: the remote browser, the row selected, "下一步", the folder chosen, until the page
//    reports the file unpacked in that folder (packing on the server, fetch, unpack).
// Each side is timed from the click to its end, connection set-up included.
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_MB, size of the file in
// MiB (512); QUON_BENCH_DRAWER=1 opens and closes the debug drawer once before the transfers (a
// drawer once opened must cost nothing afterwards: the figures should match a run without);
// QUON_BENCH_DATA=text sends log-like text instead of random bytes (the download packs it
// compressed, as it would a folder of sources or logs; random bytes are the worst case for gzip).
import { randomFillSync } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, openSync, closeSync, writeSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { envNumber, mbPerS, openRemoteTab, opensshLogin, run, runBench, say, waitFor } from './pageSupport.mjs';

const MIB = envNumber('QUON_BENCH_MB', 512);
const DRAWER_FIRST = process.env.QUON_BENCH_DRAWER === '1';
const TEXT = process.env.QUON_BENCH_DATA === 'text';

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

// Lines of a busy service's log: repetitive words, varying numbers, about 5:1 under gzip.
function writeLogText(path, mib) {
  const fd = openSync(path, 'w');
  const levels = ['INFO', 'INFO', 'INFO', 'DEBUG', 'WARN', 'ERROR'];
  const paths = ['/api/v1/items', '/api/v1/users', '/static/app.js', '/health', '/api/v1/orders'];
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) >>> 0);
  let n = 0;
  try {
    for (let left = mib << 20; left > 0; ) {
      let chunk = '';
      while (chunk.length < 1 << 20) {
        const r = next();
        chunk += `2026-12-15T12:${String(r % 60).padStart(2, '0')}:${String((r >>> 8) % 60).padStart(2, '0')}.${(r >>> 4) % 1000} ` +
          `${levels[r % levels.length]} worker-${n % 17} ${paths[(r >>> 3) % paths.length]}/${r % 100000} ` +
          `status=${r % 7 === 0 ? 404 : 200} took=${(r >>> 10) % 900}ms request=${n.toString(16)}\n`;
        n++;
      }
      const buf = Buffer.from(chunk);
      const len = Math.min(left, buf.length);
      writeSync(fd, buf, 0, len);
      left -= len;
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

// Runs in the page before its own scripts. Marks, on the page's clock, the last click and the
// first moment each watched sign appears on screen: a mutation observer looks after every change,
// so even a message the upload card shows for a few milliseconds is seen.
function pageWatch() {
  const w = { clickAt: 0, marks: {}, signs: [] };
  window.__xfer = w;
  window.addEventListener('click', () => (w.clickAt = performance.now()), true);
  const look = () => {
    const now = performance.now();
    for (const sign of w.signs) {
      if (w.marks[sign.name]) continue;
      const el = document.querySelector(sign.selector);
      const value = sign.attribute ? el?.getAttribute(sign.attribute) : el?.textContent;
      if (value != null && new RegExp(sign.pattern).test(value)) w.marks[sign.name] = now;
    }
  };
  new MutationObserver(look).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['data-status'],
  });
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Arms the signs, clicks, waits for the sign named "done"; answers the marks in ms after the click.
async function timed(page, click, signs, ms) {
  await page.evaluate((list) => Object.assign(window.__xfer, { marks: {}, signs: list, clickAt: 0 }), signs);
  await click();
  await page
    .waitForFunction(() => window.__xfer.marks.done, null, { timeout: ms, polling: 100 })
    .catch(() => {
      throw new Error(`not done within ${ms / 1000} s`);
    });
  return page.evaluate(() => {
    const { marks, clickAt } = window.__xfer;
    return Object.fromEntries(Object.entries(marks).map(([k, t]) => [k, t - clickAt]));
  });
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
  if (TEXT) writeLogText(source, MIB);
  else writeNoise(source, MIB);
  const bytes = statSync(source).size;

  await page.addInitScript(pageWatch);
  const tab = await openRemoteTab(page, backend, sshd);
  await tab.typeLine(`cd ${remoteDir} && echo in-$((40+2))`);
  await waitFor(async () => /^in-42\s*$/m.test(await tab.text()), 10000, 'cd');
  if (DRAWER_FIRST) {
    await page.getByTestId('main-menu-trigger').first().click();
    await page.getByTestId('open-debug-drawer').click();
    const drawer = page.getByTestId('debug-drawer');
    await drawer.waitFor({ state: 'visible', timeout: 10000 });
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'hidden', timeout: 10000 });
    say('the debug drawer was opened and closed once before the transfers');
  }
  say(`${MIB} MiB of ${TEXT ? 'log-like text' : 'random bytes'}; MB = 10^6 bytes; both sides timed from the start of the action, connection included`);

  // The answer file is consumed by position and re-read at every dialog, so it only grows.
  const given = [{ paths: [source] }];
  writeFileSync(answers, JSON.stringify(given));

  const rows = `[data-testid="terminal-${tab.tabId}"] .xterm-rows`;
  const card = (kind) => `[data-testid="pane"][data-tab-id="${tab.tabId}"] [data-testid="${kind}-card"]`;

  // Upload through the picker: to /tmp over SFTP, then moved by a command typed into the shell.
  const up = await timed(
    page,
    () => tab.pane.getByTestId('pane-upload').click(),
    [
      { name: 'moving', selector: `${card('upload')} [data-testid="upload-card-message"]`, pattern: '^正在写入当前目录' },
      { name: 'done', selector: rows, pattern: '已完成：\\./big\\.bin' },
    ],
    1800000,
  );
  const uploaded = join(remoteDir, 'big.bin');
  const uploadOk = identical(source, uploaded);
  const putMs = await sftp(scratch, sshd, `put ${source} ${remoteDir}/openssh.bin\n`);
  const putOk = identical(source, join(remoteDir, 'openssh.bin'));
  rmSync(join(remoteDir, 'openssh.bin'), { force: true });

  // Download of the uploaded file through the remote browser: packed by a command typed into the
  // shell, fetched, unpacked.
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
  const down = await timed(
    page,
    () => dialog.getByTestId('remote-browser-next').click(),
    [
      // Rows are joined end to end in the text, so a line the widget wrapped still reads whole.
      { name: 'packed', selector: rows, pattern: 'pack ok path=\\S+ size=\\d+ bytes' },
      { name: 'extracting', selector: card('download'), attribute: 'data-status', pattern: '^extracting$' },
      { name: 'done', selector: rows, pattern: `已完成：${escapeRe(into)}` },
    ],
    1800000,
  );
  const screen = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? '', rows);
  const archive = Number(/pack ok path=\S+ size=(\d+) bytes/.exec(screen)?.[1] ?? 0);
  const downloadOk = identical(source, join(into, 'big.bin'));
  rmSync(into, { recursive: true, force: true });
  const got = join(scratch, 'openssh-get.bin');
  const getMs = await sftp(scratch, sshd, `get ${uploaded} ${got}\n`);
  const getOk = identical(source, got);
  rmSync(got, { force: true });

  // A phase whose sign the watcher did not see (too brief to be rendered) shows as "-".
  const sec = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : '-');
  const rate = (n, ms) => (Number.isFinite(ms) ? `${mbPerS(n, ms).toFixed(1)} MB/s` : '-');
  ratioLine('upload', bytes, up.done, putMs);
  say(`    parts: to /tmp over SFTP ${sec(up.moving)} = ${rate(bytes, up.moving)}, move into the shell's folder ${sec(up.done - up.moving)}`);
  ratioLine('download', bytes, down.done, getMs);
  const fetchMs = down.extracting - down.packed;
  say(
    `    parts: packing on the server ${sec(down.packed)} (archive ${(archive / 1e6).toFixed(1)} MB), ` +
      `fetch ${sec(fetchMs)} = ${rate(archive, fetchMs)}, unpack ${sec(down.done - down.extracting)}`,
  );
  const ok = (b) => (b ? 'yes' : 'NO');
  say(
    `  files identical to the source: page upload ${ok(uploadOk)}, page download ${ok(downloadOk)}, ` +
      `sftp put ${ok(putOk)}, sftp get ${ok(getOk)}`,
  );
});
