// The in-page probe of the terminal benchmarks and the file they `cat`, shared by the Chromium
// driver (pageTerminal.mjs) and the desktop window's (desktopTerminal.mjs).
import { createWriteStream } from 'node:fs';

export const BEGIN = 'BEGIN-2\r\n';
export const END = 'END-42';
export const CAT_LINE = (file) => `echo BEGIN-$((1+1)); cat ${file}; echo END-$((20+22))`;
// A page expression: the figures of the probe's stream once it is done, null until then.
export const STREAM_DONE =
  'window.__bench.stream.done ? (({ t0, tEnd, beginAt, endAt, chunks, frames, maxTimerGap, maxFrameGap }) => ' +
  '({ t0, tEnd, beginAt, endAt, chunks, frames, maxTimerGap, maxFrameGap }))(window.__bench.stream) : null';

// Runs in the page before its own scripts: the parse probe and the timing state the driver reads.
export function pageProbe({ begin, end }) {
  const b = {
    tabId: '',
    key: null,
    keyDown: 0,
    keySent: 0,
    keyRecv: 0,
    keyAnswer: 0,
    keyParsed: 0,
    keyShown: 0,
    tail: '',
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

  // The echo's frame as it arrives, before the page's own handler sees it. Output comes as binary
  // frames in browser mode (an ArrayBuffer once the page has set the socket's binaryType), of
  // kind 1, or 2 with a position.
  const Native = WebSocket;
  const utf8 = new TextDecoder();
  const isEcho = (data) =>
    data instanceof ArrayBuffer
      ? [1, 2].includes(new Uint8Array(data)[0]) && utf8.decode(data).includes(b.key)
      : typeof data === 'string' && data.includes('ssh-output') && data.includes(b.key);
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      b.socket = this;
      this.addEventListener('message', (m) => {
        if (b.keySent && !b.keyRecv && isEcho(m.data)) b.keyRecv = performance.now();
        // The answer to the call that carried the key: the page's round trip to the backend.
        if (b.keySent && !b.keyAnswer && typeof m.data === 'string' && m.data.startsWith('{"id":')) {
          b.keyAnswer = performance.now();
        }
        if (typeof m.data === 'string' && m.data.startsWith('{"id":-1,')) b.pingAnswer = performance.now();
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
      // The first remote tab is the measured one, unless the driver names another.
      if (!b.tabId && !tabId.startsWith('__local_terminal__')) b.tabId = tabId;
      if (tabId !== b.tabId) return;
      const now = performance.now();
      // What the widget parsed last, for drivers that cannot read the rows (a canvas renderer).
      b.tail = text.length >= 4096 ? text.slice(-4096) : (b.tail + text).slice(-4096);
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

// The cat file: lines of printable ASCII, each with its number: "000000001 " and 70 characters
// that shift from line to line.
const PRINTABLE = Array.from({ length: 94 }, (_, i) => String.fromCharCode(33 + i)).join('');
const RING = PRINTABLE + PRINTABLE;
/** Bytes of one line of the cat file, its line feed included. */
export const CAT_LINE_BYTES = 80;

/** Line `n` (from 1) of the cat file, without its line end. */
export function catFileLine(n) {
  const shift = n % 94;
  return String(n).padStart(9, '0') + ' ' + RING.slice(shift, shift + 69);
}

/** Writes `mib` MiB of the cat file to `path`; answers its byte and line counts. */
export async function writeCatFile(path, mib) {
  const lines = Math.floor((mib * 1048576) / CAT_LINE_BYTES);
  const out = createWriteStream(path);
  const perBlock = 8192;
  for (let first = 1; first <= lines; first += perBlock) {
    let block = '';
    for (let n = first; n < Math.min(first + perBlock, lines + 1); n++) block += catFileLine(n) + '\n';
    if (!out.write(block)) await new Promise((r) => out.once('drain', r));
  }
  await new Promise((resolve, reject) => out.end((e) => (e ? reject(e) : resolve())));
  return { bytes: lines * CAT_LINE_BYTES, lines };
}

