// How fast any page built on xterm.js can take terminal output in this Chromium, with no ssh and
// no backend: the ceiling under the page cat figure of pageTerminal.mjs.
//
// A local server (node, 127.0.0.1) sends a cat-like text as binary WebSocket frames of 256 KiB,
// at most 2 MiB ahead of what the page acknowledged; the page hands what arrived to the widget
// (DOM renderer, as under automation) once per animation frame and acknowledges it once parsed,
// as the real page does. Measured two ways, each with the output decoded to text (as the page
// does) and with the raw bytes handed to the widget:
//  - driven by Playwright, as the page benchmarks are: DevTools' network inspection is on, and
//    Chromium copies every frame's payload out to the driver;
//  - driven over a bare DevTools pipe (launchBareChromium), as close to a person's browser as
//    automation gets.
//
// Environment: QUON_BENCH_CAT_MB (100).
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { launchBrowser } from '../e2e/support.mjs';
import { cpuAccount, cpuSample, envNumber, launchBareChromium, say, waitFor } from './pageSupport.mjs';

const MIB = envNumber('QUON_BENCH_CAT_MB', 100);
const FRAME = 256 * 1024;
const WINDOW = 2 * 1048576;
const xterm = join(import.meta.dirname, '..', 'node_modules', '@xterm', 'xterm');
const LINE = 'The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTU\r\n';
const chunk = Buffer.from(LINE.repeat(Math.ceil(FRAME / LINE.length)));

const html = `<!doctype html><html><head><style>${readFileSync(join(xterm, 'css', 'xterm.css'), 'utf8')}</style>
<script>${readFileSync(join(xterm, 'lib', 'xterm.js'), 'utf8').replaceAll('</script', '<\\/script')}</script></head>
<body style="margin:0"><div id="host" style="width:1380px;height:880px"></div><script>
window.run = (mode) => new Promise((resolve) => {
  const term = new Terminal({ scrollback: 5000 });
  term.open(document.getElementById('host'));
  const socket = new WebSocket('ws://' + location.host + '/');
  socket.binaryType = 'arraybuffer';
  const utf8 = new TextDecoder();
  let received = 0, t0 = 0, pending = [], scheduled = false;
  const flush = () => {
    scheduled = false;
    const parts = pending;
    pending = [];
    let bytes = 0;
    for (const p of parts) bytes += p.byteLength;
    const last = parts[parts.length - 1];
    for (const p of parts) {
      const data = mode === 'bytes' ? new Uint8Array(p) : utf8.decode(p);
      term.write(data, p === last ? () => socket.send(String(bytes)) : undefined);
    }
  };
  socket.onopen = () => { t0 = performance.now(); socket.send('go'); };
  socket.onmessage = (e) => {
    if (typeof e.data === 'string') {
      term.write('', () => {
        const ms = performance.now() - t0;
        term.dispose();
        socket.close();
        resolve({ bytes: received, ms });
      });
      return;
    }
    received += e.data.byteLength;
    pending.push(e.data);
    if (!scheduled) { scheduled = true; requestAnimationFrame(flush); }
  };
});
</script></body></html>`;

// A WebSocket server of the few lines this needs: text frames from the page are short
// (acknowledgements), frames to it are unmasked.
function frame(opcode, payload) {
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([0x80 | opcode, n]);
  } else if (n <= 0xffff) {
    // WebSocket asks for the shortest length form: a client may refuse the 8-byte one here.
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

function serve() {
  const server = createServer((_, res) => {
    res.setHeader('content-type', 'text/html');
    res.end(html);
  });
  server.on('upgrade', (req, sock) => {
    const accept = createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const total = MIB * 1048576;
    let sent = 0;
    let acked = 0;
    let ended = false;
    const pump = () => {
      while (sent < total && sent - acked < WINDOW) {
        sock.write(frame(2, chunk));
        sent += chunk.length;
      }
      if (sent >= total && acked >= sent && !ended) {
        ended = true;
        sock.write(frame(1, Buffer.from('end')));
      }
    };
    let buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 6 && buf.length >= 6 + (buf[1] & 0x7f)) {
        const n = buf[1] & 0x7f;
        const mask = buf.subarray(2, 6);
        const text = Buffer.from(buf.subarray(6, 6 + n).map((b, i) => b ^ mask[i % 4])).toString();
        buf = buf.subarray(6 + n);
        if (text !== 'go') acked += Number(text) || 0;
        pump();
      }
    });
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function withPlaywright(url, mode) {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(url);
    const cpu0 = cpuSample();
    const r = await page.evaluate((m) => window.run(m), mode);
    return { ...r, cpu: cpuAccount(cpu0, cpuSample()) };
  } finally {
    await browser.close();
  }
}

async function withBareChromium(url, mode) {
  const { page, close } = await launchBareChromium();
  try {
    await page.send('Page.navigate', { url });
    await waitFor(async () => (await page.evaluate('typeof window.run')) === 'function', 60000, 'the page');
    const cpu0 = cpuSample();
    const r = await page.evaluate(`window.run(${JSON.stringify(mode)})`);
    return { ...r, cpu: cpuAccount(cpu0, cpuSample()) };
  } finally {
    await close();
  }
}

const server = await serve();
try {
  const url = `http://127.0.0.1:${server.address().port}/`;
  say(`xterm.js fed ${MIB} MiB by a local WebSocket server in ${FRAME / 1024} KiB frames, DOM renderer; MB = 10^6 bytes`);
  for (const [how, run] of [
    ['Playwright', withPlaywright],
    ['a bare DevTools pipe', withBareChromium],
  ]) {
    for (const mode of ['text', 'bytes']) {
      const r = await run(url, mode);
      say(`  driven by ${how}, ${mode === 'text' ? 'decoded to text' : 'raw bytes'}: ${(r.bytes / 1e6 / (r.ms / 1000)).toFixed(1)} MB/s (${(r.ms / 1000).toFixed(2)} s)`);
      say(`    ${r.cpu}`);
    }
  }
} catch (e) {
  say(`chromium-ceiling failed: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  server.close();
  server.closeAllConnections?.();
}
