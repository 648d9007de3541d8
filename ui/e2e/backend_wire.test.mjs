// The browser-mode WebSocket as a stable automation interface: a remote terminal and the file
// commands driven end to end against the real sshd, without the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, startSshd, waitFor } from './support.mjs';

let sshd;
let backend;
before(async () => {
  sshd = await startSshd();
  backend = await startBackend();
});
after(async () => {
  await backend?.stop();
  if (sshd && !sshd.skip) await sshd.stop();
});

function connectWire() {
  const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ipc?token=${backend.token}`);
  const events = [];
  const pending = new Map();
  let nextId = 1;
  ws.onmessage = (m) => {
    const f = JSON.parse(m.data);
    if (f.event) {
      events.push(f);
      // Acknowledge output as the page does once it is written.
      if (f.event === 'ssh-output') ws.send(JSON.stringify({ ack: { [f.payload.sessionId]: f.payload.data.length } }));
    } else if (pending.has(f.id)) {
      pending.get(f.id)(f);
      pending.delete(f.id);
    }
  };
  const opened = new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  const call = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, (f) => (f.ok ? resolve(f.result) : reject(new Error(f.error))));
      ws.send(JSON.stringify({ id, cmd, args }));
    });
  const output = (sid) =>
    events.filter((e) => e.event === 'ssh-output' && e.payload.sessionId === sid).map((e) => e.payload.data).join('');
  const statuses = (sid) =>
    events.filter((e) => e.event === 'ssh-status' && e.payload.sessionId === sid).map((e) => e.payload.status);
  return { ws, opened, call, events, output, statuses };
}

test('a remote terminal and the file commands over the WebSocket', async (t) => {
  if (sshd.skip) return t.skip(`sshd harness unavailable: ${sshd.skip}`);
  const wire = connectWire();
  await wire.opened;
  try {
    const { sessionId } = await wire.call('ssh_connect', {
      serverId: 'srv-1',
      host: '127.0.0.1',
      port: sshd.port,
      username: sshd.user,
      password: sshd.password,
    });
    assert.match(sessionId, /^[0-9a-f-]{36}$/);
    await waitFor(() => wire.statuses(sessionId).includes('connected'), 20000, 'connected');
    // "connected" comes with the first output that is not a prompt (it may be ssh's known-hosts
    // notice); type once the remote shell shows its prompt.
    await waitFor(() => /\$ $/.test(wire.output(sessionId)), 20000, 'shell prompt');
    await wire.call('ssh_send_cmd', { sessionId, data: 'echo wire-$((40+2))\r' });
    await waitFor(() => wire.output(sessionId).includes('wire-42'), 10000, 'echo answer').catch((e) => {
      throw new Error(e.message + ': ' + JSON.stringify(wire.output(sessionId)) + JSON.stringify(wire.statuses(sessionId)));
    });
    assert.ok(!wire.output(sessionId).includes(sshd.password), 'the password is never echoed');

    // The file commands reuse the terminal's server, user and password.
    const listing = await wire.call('ssh_list_remote_dir', { sessionId, remoteDir: sshd.home });
    assert.ok(Array.isArray(listing.entries));
    const dir = `${sshd.home}/wire-${Date.now()}`;
    assert.equal(await wire.call('ssh_ensure_remote_dir', { sessionId, remoteDir: dir }), null);
    const again = await wire.call('ssh_list_remote_dir', { sessionId, remoteDir: sshd.home });
    assert.ok(again.entries.some((e) => e.name === dir.split('/').pop() && e.isDir));

    await wire.call('ssh_close', { sessionId });
    await waitFor(() => wire.statuses(sessionId).includes('disconnected'), 10000, 'disconnected');
    await assert.rejects(wire.call('ssh_close', { sessionId }), /session not found/);
    await assert.rejects(
      wire.call('ssh_list_remote_dir', { sessionId: 'no-such-session', remoteDir: '/' }),
      /session not found/,
    );
  } finally {
    wire.ws.close();
  }
});

test('a local terminal over the WebSocket, with its resize record', async () => {
  const wire = connectWire();
  await wire.opened;
  try {
    const { sessionId } = await wire.call('local_terminal_open', {});
    await wire.call('local_terminal_send', { sessionId, data: 'echo local-$((6*7))\r' });
    await waitFor(() => wire.output(sessionId).includes('local-42'), 10000, 'local echo');
    await wire.call('local_terminal_resize', { sessionId, cols: 100, rows: 30 });
    await waitFor(
      () => wire.events.some((e) => e.event === 'app-debug' && e.payload.scope === 'local.resize' && e.payload.sessionId === sessionId),
      5000,
      'resize record',
    );
    const record = wire.events.find((e) => e.event === 'app-debug' && e.payload.scope === 'local.resize');
    assert.equal(record.payload.tsMs, 0);
    assert.equal(record.payload.serverId, null);
    await wire.call('local_terminal_close', { sessionId });
  } finally {
    wire.ws.close();
  }
});
