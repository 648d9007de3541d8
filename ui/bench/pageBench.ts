// The page's own measurements, run when the page is opened with "#bench" by a benchmark build of
// the backend (which has the two bench commands). Figures go back through `bench_report`.
import { ackOutput, currentConnection, invokeWithTimeout, onSessionOutput } from '../api';

const CHUNK = Number(new URLSearchParams(location.search).get("chunk") ?? 16 * 1024);
const COUNT = Math.floor((64 << 20) / CHUNK); // 64 MiB of terminal output
const ROUND_TRIPS = 2000;

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? 0;
}

async function report(text: string, done = false): Promise<void> {
  await invokeWithTimeout('bench_report', done ? { text, done: 'yes' } : { text }, 0);
}

async function eventThroughput(shell: string): Promise<void> {
  const sessionId = `bench-${Date.now()}`;
  let received = 0;
  let bytes = 0;
  let finish: () => void = () => {};
  const allIn = new Promise<void>((resolve) => {
    finish = resolve;
  });
  const subscription = onSessionOutput(sessionId, (p) => {
    received += 1;
    bytes += p.data.length;
    // What a terminal does once it has written the chunk.
    ackOutput(sessionId, p.data.length, currentConnection());
    if (received === COUNT) finish();
  });
  const t0 = performance.now();
  await invokeWithTimeout('bench_emit_output', { sessionId, count: COUNT, size: CHUNK }, 0);
  await allIn;
  const seconds = (performance.now() - t0) / 1000;
  subscription.dispose();
  await report(
    `${shell} events: ${COUNT} x ${CHUNK} B in ${seconds.toFixed(3)} s = ` +
      `${(COUNT / seconds).toFixed(0)} events/s, ${(bytes / seconds / 1e6).toFixed(1)} MB/s`,
  );
}

// Timers in some web views are coarsened to a millisecond, so calls are timed in batches of 20
// and each batch's mean is one sample.
async function roundTrip(shell: string): Promise<void> {
  for (let i = 0; i < 100; i++) await invokeWithTimeout('get_startup_intent', {}, 0);
  const BATCH = 20;
  const samples: number[] = [];
  const t0 = performance.now();
  for (let b = 0; b < ROUND_TRIPS / BATCH; b++) {
    const tb = performance.now();
    for (let i = 0; i < BATCH; i++) await invokeWithTimeout('get_startup_intent', {}, 0);
    samples.push((performance.now() - tb) / BATCH);
  }
  const mean = (performance.now() - t0) / ROUND_TRIPS;
  const p90 = [...samples].sort((a, b) => a - b)[Math.floor(samples.length * 0.9)] ?? 0;
  await report(
    `${shell} call round trip: median ${median(samples).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, ` +
      `p90 ${p90.toFixed(3)} ms over ${ROUND_TRIPS} calls (batches of ${BATCH})`,
  );
}

export async function runPageBench(): Promise<void> {
  const shell = (window as { webkit?: unknown }).webkit ? 'desktop' : 'browser';
  try {
    await roundTrip(shell);
    await eventThroughput(shell);
    await report(`${shell} done`, true);
  } catch (e) {
    await report(`${shell} failed: ${String(e)}`, true).catch(() => undefined);
  }
}
