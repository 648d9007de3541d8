// Backend memory with ten idle remote terminals: opens them over the browser-mode WebSocket,
// waits for each prompt, then reads the backend's resident set size.
// usage: node --experimental-websocket terminalMemory.mjs URL PID SSHD_JSON
import { readFileSync } from 'node:fs';
import { wireFrame } from '../e2e/support.mjs';

const [url, pid, sshdJson] = process.argv.slice(2);
const sshd = JSON.parse(sshdJson);
const { host, searchParams } = new URL(url);
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const ws = new WebSocket(`ws://${host}/ipc?token=${searchParams.get('token')}`);
ws.binaryType = 'arraybuffer';
const pending = new Map();
const output = new Map();
let nextId = 1;
ws.onmessage = (m) => {
  const f = wireFrame(m.data);
  if (f.event === 'ssh-output') {
    output.set(f.payload.sessionId, (output.get(f.payload.sessionId) ?? '') + f.payload.data);
    ws.send(JSON.stringify({ ack: { [f.payload.sessionId]: f.payload.data.length } }));
  } else if (f.id && pending.has(f.id)) {
    pending.get(f.id)(f);
  }
};
await new Promise((r) => (ws.onopen = r));
const call = (cmd, args) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(f.error))));
    ws.send(JSON.stringify({ id, cmd, args }));
  });

// The person accepted the server's key on the page once; ssh records none by itself.
const where = { host: '127.0.0.1', port: sshd.port };
const key = await call('ssh_host_key_probe', where);
if (key.state === 'unknown') {
  await call('ssh_host_key_accept', { ...where, keyType: key.keyType, key: key.key, fingerprint: key.fingerprint });
}

const idle = rss();
const ids = [];
for (let i = 0; i < 10; i++) {
  const { sessionId } = await call('ssh_connect', {
    serverId: `bench-${i}`, host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password,
  });
  ids.push(sessionId);
}
const until = Date.now() + 60000;
while (Date.now() < until && !ids.every((id) => /\$ $/.test(output.get(id) ?? ''))) {
  await new Promise((r) => setTimeout(r, 100));
}
await new Promise((r) => setTimeout(r, 1000));
const ready = ids.filter((id) => /\$ $/.test(output.get(id) ?? '')).length;
console.log(`backend RSS: ${idle.toFixed(1)} MB with no terminal, ${rss().toFixed(1)} MB with ${ready} idle remote terminals`);
for (const id of ids) await call('ssh_close', { sessionId: id });
ws.close();
