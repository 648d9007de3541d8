// xterm.js alone in Chromium, fed by a script in its own page: no ssh, no backend, no socket, no
// page of ours. The most any page built on the widget can show of a `cat` in this browser, beside
// which pageTerminal.mjs prints the page's and bare ssh's figures of the same run.
//
// The text is the cat file's (terminalProbe.mjs) as the remote pty sends it, with CR LF line ends,
// written in pieces of 1 MiB with two in hand, so that the widget never waits for more. Measured
// twice: drawn (opened in a host of the page terminal's size, DOM renderer, as under automation)
// and parsed only (never opened: nothing is drawn).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { mbPerS } from './pageSupport.mjs';

const xterm = join(import.meta.dirname, '..', 'node_modules', '@xterm', 'xterm');

async function timeIt(page, { mib, cols, rows, open }) {
  return page.evaluate(
    ({ mib, cols, rows, open }) =>
      new Promise((resolve) => {
        const host = document.getElementById('host');
        const term = new window.Terminal({ cols, rows, scrollback: 5000 });
        if (open) term.open(host);
        const printable = Array.from({ length: 94 }, (_, i) => String.fromCharCode(33 + i)).join('');
        const ring = printable + printable;
        const perPiece = Math.ceil(1048576 / 81);
        const pieces = [];
        // A few different pieces, so that the widget is not handed the very same string each time.
        for (let p = 0; p < 4; p++) {
          let s = '';
          for (let n = p * perPiece + 1; n <= (p + 1) * perPiece; n++) {
            const shift = n % 94;
            s += String(n).padStart(9, '0') + ' ' + ring.slice(shift, shift + 69) + '\r\n';
          }
          pieces.push(s);
        }
        const lines = Math.floor((mib * 1048576) / 80);
        const count = Math.ceil(lines / perPiece);
        let handed = 0;
        let done = 0;
        const t0 = performance.now();
        const next = () => {
          if (handed >= count) return;
          const piece = pieces[handed % pieces.length];
          handed++;
          term.write(piece, () => {
            done++;
            if (done === count) {
              const ms = performance.now() - t0;
              term.dispose();
              resolve({ ms, bytes: count * perPiece * 80 });
            } else {
              next();
            }
          });
        };
        next();
        next();
      }),
    { mib, cols, rows, open },
  );
}

/** Prints the widget's figures and answers the drawn one in MB/s. */
export async function widgetInChromium(browser, { mib, cols, rows, say }) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  try {
    await page.setContent(
      `<!doctype html><html><head><style>${readFileSync(join(xterm, 'css', 'xterm.css'), 'utf8')}</style></head>` +
        `<body style="margin:0;background:#020617"><div id="host"></div></body></html>`,
    );
    await page.addScriptTag({ content: readFileSync(join(xterm, 'lib', 'xterm.js'), 'utf8') });
    const drawn = await timeIt(page, { mib, cols, rows, open: true });
    const parsed = await timeIt(page, { mib, cols, rows, open: false });
    const d = mbPerS(drawn.bytes, drawn.ms);
    const p = mbPerS(parsed.bytes, parsed.ms);
    say(
      `xterm.js alone in this Chromium, fed by a script in its page (no ssh, backend or socket), ` +
        `${cols}x${rows}: drawn ${d.toFixed(1)} MB/s (DOM renderer), parsed only ${p.toFixed(1)} MB/s`,
    );
    return d;
  } finally {
    await page.close();
  }
}
