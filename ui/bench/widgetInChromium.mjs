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
import { CAT_LINE_BYTES, catFileLine } from './terminalProbe.mjs';

const xterm = join(import.meta.dirname, '..', 'node_modules', '@xterm', 'xterm');

// A few different pieces of the file, so that the widget is not handed the very same string
// each time.
function catPieces() {
  const perPiece = Math.ceil(1048576 / (CAT_LINE_BYTES + 1));
  const pieces = [];
  for (let p = 0; p < 4; p++) {
    let s = '';
    for (let n = p * perPiece + 1; n <= (p + 1) * perPiece; n++) s += catFileLine(n) + '\r\n';
    pieces.push(s);
  }
  return { pieces, perPiece };
}

async function timeIt(page, { mib, cols, rows, open }) {
  const { pieces, perPiece } = catPieces();
  const count = Math.ceil(Math.floor((mib * 1048576) / CAT_LINE_BYTES) / perPiece);
  const ms = await page.evaluate(
    ({ pieces, count, cols, rows, open }) =>
      new Promise((resolve) => {
        const term = new window.Terminal({ cols, rows, scrollback: 5000 });
        if (open) term.open(document.getElementById('host'));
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
              const elapsed = performance.now() - t0;
              term.dispose();
              resolve(elapsed);
            } else {
              next();
            }
          });
        };
        next();
        next();
      }),
    { pieces, count, cols, rows, open },
  );
  // Counted as the file's bytes, as the page figure is (the pty's carriage returns left out).
  return { ms, bytes: count * perPiece * CAT_LINE_BYTES };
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
