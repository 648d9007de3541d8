// How fast xterm.js alone parses a cat-like text in the desktop window's web view (WebKitGTK under
// Xvfb), with no backend and no transport: the widget's own ceiling, against which the desktop
// cat figure is read. The widget is loaded from the page's own dependency into the running page.
//
// Environment: QUON_BIN (set by bench/run_all.py); QUON_BENCH_CAT_MB (50).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktopDriver, startXvfb, tempDir } from '../e2e/support.mjs';
import { envNumber, mbPerS, say, waitFor } from './pageSupport.mjs';

const MIB = envNumber('QUON_BENCH_CAT_MB', 50);
const xtermSource = readFileSync(join(import.meta.dirname, '..', 'node_modules', '@xterm', 'xterm', 'lib', 'xterm.js'), 'utf8');

const cleanups = [];
try {
  const x = await startXvfb();
  cleanups.push(() => x.stop());
  const home = tempDir('quon-bench-widget-');
  cleanups.push(() => home.remove());
  const wd = await startDesktopDriver(x.display, home.path);
  cleanups.push(() => wd.stop());
  await waitFor(() => wd.exec('return !!document.querySelector(\'[data-status="ready"]\')'), 30000, 'page ready');
  await wd.exec('(0, eval)(arguments[0]); return true', xtermSource);
  // Writes of about the size the page hands the widget during a flood.
  for (const chunkKiB of [512]) {
    await wd.exec(
      `const [mib, chunkKiB] = arguments;
       const host = document.createElement('div');
       host.style.cssText = 'position:fixed;left:0;top:0;width:480px;height:400px;z-index:9999';
       document.body.appendChild(host);
       const term = new window.Terminal({ scrollback: 5000 });
       term.open(host);
       // Lines like the cat benchmark's file: printable ASCII, 80 columns and a line end.
       const line = 'The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTU\\r\\n';
       const chunk = line.repeat(Math.ceil(chunkKiB * 1024 / line.length));
       const total = mib * 1048576;
       const state = { done: false, ms: 0, bytes: 0 };
       window.__widget = state;
       const t0 = performance.now();
       let sent = 0;
       let inFlight = 0;
       // Four chunks queued in the widget at any time, as a steady stream keeps it busy; the
       // widget drops what is queued beyond its own bound, so no more than that.
       const pump = () => {
         while (inFlight < 4 && sent < total) {
           sent += chunk.length;
           inFlight += 1;
           const last = sent >= total;
           term.write(chunk, () => {
             inFlight -= 1;
             if (last) {
               state.ms = performance.now() - t0;
               state.bytes = sent;
               state.done = true;
               term.dispose();
               host.remove();
             } else {
               pump();
             }
           });
         }
       };
       pump();
       return true;`,
      MIB,
      chunkKiB,
    );
    const st = await waitFor(() => wd.exec('return window.__widget.done ? window.__widget : null'), 900000, 'widget done');
    say(`xterm.js alone in the desktop web view, ${chunkKiB} KiB writes: ${mbPerS(st.bytes, st.ms).toFixed(1)} MB/s (${(st.bytes / 1048576).toFixed(0)} MiB in ${(st.ms / 1000).toFixed(2)} s)`);
  }
} catch (e) {
  say(`widget-alone failed: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch {
      // best effort
    }
  }
}
