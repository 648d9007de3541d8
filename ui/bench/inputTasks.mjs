// When a page's tasks run after a key event in Chromium, and whether output that a worker has
// already received could reach the main thread earlier: the floor under the keystroke-to-echo
// figure of pageTerminal.mjs, measured without the backend.
//
// A bare page with a text field (served with the headers that make it cross-origin isolated, so
// that it may share memory with a worker). On each key it starts every kind of task at once and
// notes when each runs: a zero-delay timer, a MessageChannel message, a worker's answer, tasks of
// the Prioritized Task Scheduling API, and the next animation frame. The worker also stands in for
// a socket read off the main thread: it "receives the echo" ECHO_MS after the key (about what the
// backend takes at the wire) and writes the time into shared memory, which the frame callback reads.
//
// Environment: QUON_BENCH_KEYS (200).
import { launchBrowser } from '../e2e/support.mjs';
import { envNumber, quantile, say } from './pageSupport.mjs';

const KEYS = envNumber('QUON_BENCH_KEYS', 200);
const ECHO_MS = 2.5;

const html = `<!doctype html><textarea id="t"></textarea><script>
const res = (window.res = { frameSawEcho: 0, keys: 0 });
const add = (k, v) => (res[k] ??= []).push(v);
const shared = new Int32Array(new SharedArrayBuffer(8));
const worker = new Worker(URL.createObjectURL(new Blob([\`
  let shared;
  onmessage = (e) => {
    if (e.data.shared) { shared = e.data.shared; return; }
    postMessage('answer');
    // Waits by spinning: a worker's timers are too coarse for a few milliseconds.
    const until = performance.now() + ${ECHO_MS};
    while (performance.now() < until) {}
    Atomics.add(shared, 0, 1);
    postMessage('echo');
  };
\`], { type: 'text/javascript' })));
worker.postMessage({ shared });
let t0 = 0;
let seen = 0;
let echoTaken = false;
worker.onmessage = (e) => {
  const at = performance.now() - t0;
  if (e.data === 'answer') return add('worker message', at);
  add('worker echo message', at);
  // Not there at the first frame: the page learns of it from the worker's message.
  if (!echoTaken) add('echo via shared memory', at);
  echoTaken = true;
};
const ch = new MessageChannel();
ch.port1.onmessage = () => add('MessageChannel message', performance.now() - t0);
document.getElementById('t').addEventListener('keydown', () => {
  t0 = performance.now();
  res.keys += 1;
  seen = Atomics.load(shared, 0);
  echoTaken = false;
  worker.postMessage('key');
  setTimeout(() => add('zero-delay timer', performance.now() - t0), 0);
  ch.port2.postMessage(0);
  scheduler.postTask(() => add('postTask user-blocking', performance.now() - t0), { priority: 'user-blocking' });
  scheduler.postTask(() => add('postTask user-visible', performance.now() - t0), { priority: 'user-visible' });
  requestAnimationFrame(() => {
    add('animation frame', performance.now() - t0);
    if (Atomics.load(shared, 0) > seen && !echoTaken) {
      res.frameSawEcho += 1;
      echoTaken = true;
      add('echo via shared memory', performance.now() - t0);
    }
  });
});
</script>`;

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  // A secure context (as the backend's own 127.0.0.1 address is); nothing listens there: the
  // route answers.
  const url = 'http://127.0.0.1:9/';
  await page.route(url, (route) =>
    route.fulfill({
      contentType: 'text/html',
      headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
      body: html,
    }),
  );
  await page.goto(url);
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('the page is not cross-origin isolated');
  await page.focus('#t');
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press('a');
    // Lets every task of this key run before the next one, as typing does; the driver's own
    // calls into the page would be tasks of the page as well, so it waits outside it.
    await page.waitForTimeout(40);
  }
  const res = await page.evaluate(() => window.res);
  say(`${browser.version()}: after a key event, over ${res.keys} keys (median, p90):`);
  for (const [what, xs] of Object.entries(res)) {
    if (!Array.isArray(xs)) continue;
    say(`  ${what.padEnd(26)} ${quantile(xs, 0.5).toFixed(2)} ms, ${quantile(xs, 0.9).toFixed(2)} ms`);
  }
  say(
    `  the echo, which the worker has ${ECHO_MS} ms after the key, was in shared memory at the first frame ` +
      `after ${res.frameSawEcho} of ${res.keys} keys ("echo via shared memory": read then, else at the worker's message)`,
  );
} catch (e) {
  say(`input-tasks failed: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
