// The backend's own terminal throughput, with no browser: one remote session opened over the
// browser-mode WebSocket by a Node.js client that acknowledges every "ssh-output" event as it
// arrives, `cat` of the same file the page benchmarks use, timed until its last byte arrived.
// Tells what reaches a page that takes output as fast as it comes, and how it arrives (events
// a second, their sizes); page-terminal measures bare `ssh -tt` on the same file.
//
// Environment: QUON_BIN, QUON_SSHD (set by bench/run_all.py); QUON_BENCH_CAT_MB, size of the file
// in MiB (200).
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, startSshd, waitFor, wireFrame } from '../e2e/support.mjs';
import { envNumber, mbPerS, say } from './pageSupport.mjs';
import { BEGIN, CAT_LINE, END, writeCatFile } from './terminalProbe.mjs';

const MIB = envNumber('QUON_BENCH_CAT_MB', 200);

// CPU seconds a process and its children have used so far, by name (Linux /proc).
function cpuSeconds(pid) {
  const tick = 100;
  const stat = (p) => readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  const own = (p) => {
    const f = stat(p);
    return (Number(f[11]) + Number(f[12])) / tick;
  };
  const out = { backend: own(pid) };
  for (const task of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const f = stat(task);
      if (Number(f[1]) === pid) {
        const name = /\((.*)\)/.exec(readFileSync(`/proc/${task}/stat`, 'utf8'))[1];
        out[name] = (out[name] ?? 0) + own(task);
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

const sshd = await startSshd();
if (sshd.skip) {
  say(`wire-terminal skipped: no sshd: ${sshd.skip}`);
  process.exit(0);
}
const backend = await startBackend();
const remoteFile = join(sshd.home, `quon-bench-wire-${process.pid}.txt`);
let ws = null;
try {
  const size = await writeCatFile(remoteFile, MIB);
  execFileSync('chown', [`${sshd.user}:`, remoteFile]);

  ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ipc?token=${backend.token}&page=wire-bench`);
  ws.binaryType = 'arraybuffer';
  const pending = new Map();
  let nextId = 1;
  // The stream of the session, counted between the markers.
  const s = { text: '', pos: 0, beginAt: -1, endAt: -1, t0: 0, tEnd: 0, events: 0, units: 0, biggest: 0, counting: false, onData: null };
  ws.onmessage = (m) => {
    const f = wireFrame(m.data);
    if (f.event === 'ssh-output') {
      const data = f.payload.data;
      ws.send(JSON.stringify({ ack: { [f.payload.sessionId]: data.length } }));
      if (s.counting) {
        s.events += 1;
        s.units += data.length;
        s.biggest = Math.max(s.biggest, data.length);
      }
      // Only the last few units are kept for the marker search.
      const tail = s.text + data;
      if (s.counting && s.beginAt < 0) {
        const at = tail.indexOf(BEGIN);
        if (at >= 0) s.beginAt = s.pos - s.text.length + at + BEGIN.length;
      }
      if (s.counting && s.beginAt >= 0 && s.endAt < 0) {
        const at = tail.indexOf(END);
        if (at >= 0 && s.pos - s.text.length + at >= s.beginAt) {
          s.endAt = s.pos - s.text.length + at;
          s.tEnd = performance.now();
        }
      }
      s.pos += data.length;
      s.text = tail.slice(-4096);
      s.onData?.();
    } else if (f.id && pending.has(f.id)) {
      pending.get(f.id)(f);
    }
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('no WebSocket'));
  });
  const call = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(JSON.stringify(f.error)))));
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  const { sessionId } = await call('ssh_connect', {
    serverId: 'wire-bench',
    host: '127.0.0.1',
    port: sshd.port,
    username: sshd.user,
    password: sshd.password,
  });
  await waitFor(() => /[$#] $/.test(s.text), 60000, 'the prompt');

  // Keystroke to echo at the WebSocket, keys as far apart as a fast typist's.
  const lat = [];
  // Fewer keys than the line is wide, so the line never wraps.
  for (let i = 0; i < 60; i++) {
    const key = 'abcdefghijklmnopqrstuvwxyz'[i % 26];
    const echoed = new Promise((resolve) => (s.onData = () => s.text.endsWith(key) && resolve(performance.now())));
    const t = performance.now();
    await call('ssh_send_cmd', { sessionId, data: key });
    lat.push((await echoed) - t);
    s.onData = null;
    await new Promise((r) => setTimeout(r, 30));
  }
  await call('ssh_send_cmd', { sessionId, data: '\x15' });
  await new Promise((r) => setTimeout(r, 500));
  lat.sort((a, b) => a - b);
  say(`wire keystroke to echo (the call sent until the echo arrived): median ${lat[30].toFixed(2)} ms, p90 ${lat[54].toFixed(2)} ms`);
  s.counting = true;
  const cpu0 = cpuSeconds(backend.proc.pid);
  s.t0 = performance.now();
  await call('ssh_send_cmd', { sessionId, data: `${CAT_LINE(remoteFile)}\r` });
  await waitFor(() => s.endAt >= 0, 900000, 'the end of the cat');
  const ms = s.tEnd - s.t0;
  const cpu1 = cpuSeconds(backend.proc.pid);
  const expected = size.bytes + size.lines;
  say(`wire (no browser, every event acknowledged on arrival): cat of ${MIB} MiB: ${mbPerS(size.bytes, ms).toFixed(1)} MB/s`);
  say(
    `  ${s.events} events, ${(s.events / (ms / 1000)).toFixed(0)} a second, ${((s.units / s.events) / 1024).toFixed(1)} Ki units on average, ` +
      `the biggest ${(s.biggest / 1024).toFixed(1)} Ki; every byte: ${s.endAt - s.beginAt === expected ? 'yes' : `NO (${s.endAt - s.beginAt} of ${expected})`}`,
  );
  say(
    `  CPU seconds meanwhile: ` +
      Object.keys(cpu1)
        .map((k) => `${k} ${(cpu1[k] - (cpu0[k] ?? 0)).toFixed(2)}`)
        .join(', ') +
      ` (of ${(ms / 1000).toFixed(2)} s)`,
  );
  await call('ssh_close', { sessionId });

} catch (e) {
  say(`wire-terminal failed: ${e?.stack ?? e}`);
  process.exitCode = 1;
} finally {
  ws?.close();
  rmSync(remoteFile, { force: true });
  await backend.stop();
  await sshd.stop();
}
