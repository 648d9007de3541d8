// The browser-mode WebSocket as a stable automation interface: a remote terminal and the file
// commands driven end to end against the real sshd, without the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, useBackendWithSshd, waitFor, wireClient } from './support.mjs';

const setup = useBackendWithSshd();

const connectWire = () => wireClient(setup.backend);

test('a remote terminal and the file commands over the WebSocket', async (t) => {
  if (setup.sshd.skip) return t.skip(`sshd harness unavailable: ${setup.sshd.skip}`);
  const wire = connectWire();
  await wire.opened;
  try {
    const { sessionId } = await wire.call('ssh_connect', {
      serverId: 'srv-1',
      host: '127.0.0.1',
      port: setup.sshd.port,
      username: setup.sshd.user,
      password: setup.sshd.password,
    });
    assert.match(sessionId, /^[0-9a-f-]{36}$/);
    await waitFor(() => wire.statuses(sessionId).includes('connected'), 20000, 'connected');
    // "connected" comes when ssh turns its terminal raw, just before the remote output; type once
    // the remote shell shows its prompt.
    await waitFor(() => /\$ $/.test(wire.output(sessionId)), 20000, 'shell prompt');
    await wire.call('ssh_send_cmd', { sessionId, data: 'echo wire-$((40+2))\r' });
    await waitFor(() => wire.output(sessionId).includes('wire-42'), 10000, 'echo answer').catch((e) => {
      throw new Error(e.message + ': ' + JSON.stringify(wire.output(sessionId)) + JSON.stringify(wire.statuses(sessionId)));
    });
    assert.ok(!wire.output(sessionId).includes(setup.sshd.password), 'the password is never echoed');
    // Terminal output comes as binary frames, and text beyond ASCII arrives whole in them.
    await wire.call('ssh_send_cmd', { sessionId, data: 'echo wire-$((40+2))-ä✓😀\r' });
    await waitFor(() => wire.output(sessionId).includes('wire-42-ä✓😀'), 10000, 'multi-byte echo');
    const outputs = wire.events.filter((e) => e.event === 'ssh-output');
    assert.ok(outputs.length > 0 && outputs.every((e) => e.binary), 'every output event came as a binary frame');

    // The file commands reuse the terminal's server, user and password.
    const listing = await wire.call('ssh_list_remote_dir', { sessionId, remoteDir: setup.sshd.home });
    assert.ok(Array.isArray(listing.entries));
    const dir = `${setup.sshd.home}/wire-${Date.now()}`;
    assert.equal(await wire.call('ssh_ensure_remote_dir', { sessionId, remoteDir: dir }), null);
    const again = await wire.call('ssh_list_remote_dir', { sessionId, remoteDir: setup.sshd.home });
    assert.ok(again.entries.some((e) => e.name === dir.split('/').pop() && e.isDir));

    // Upload a file into that folder, pack it on the server as the page's packing command would,
    // and download the archive back: the bytes arrive unchanged and no archive is left anywhere.
    const local = tempDir('quon-wire-');
    try {
      const payload = Buffer.alloc(200000, 'q');
      writeFileSync(join(local.path, 'payload.bin'), payload);
      const up = await wire.call('ssh_upload_file', {
        sessionId, transferId: 'up-1', localPath: join(local.path, 'payload.bin'), remoteDir: dir,
      });
      assert.equal(up.remotePath, `${dir}/payload.bin`);
      const archive = `${dir}.tar.gz`;
      execFileSync('tar', ['czf', archive, '-C', setup.sshd.home, dir.split('/').pop()]);
      execFileSync('chown', [`${setup.sshd.user}:`, archive]);
      const target = join(local.path, 'down');
      mkdirSync(target);
      const down = await wire.call('ssh_download_archive', {
        sessionId, transferId: 'down-1', remotePath: archive, localDir: target,
      });
      assert.ok(typeof down.localPath === 'string');
      const got = readFileSync(join(target, dir.split('/').pop(), 'payload.bin'));
      assert.ok(got.equals(payload), 'downloaded bytes equal the uploaded ones');
      assert.deepEqual(readdirSync(target).filter((n) => n.startsWith('.quon-download-')), []);
      const progress = wire.events.filter((e) => e.event === 'ssh-upload-progress').map((e) => e.payload.status);
      assert.equal(progress.at(-1), 'completed');
    } finally {
      local.remove();
      rmSync(dir, { recursive: true, force: true });
    }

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

test('the server list commands over the WebSocket', async () => {
  const wire = connectWire();
  await wire.opened;
  try {
    const added = await wire.call('add_server', {
      input: { name: 'web', host: '10.0.0.9', port: 2222, username: 'ops', password: 's3cret' },
    });
    assert.deepEqual(Object.keys(added), ['id', 'name', 'host', 'port', 'username']);
    const list = await wire.call('get_server_list');
    assert.ok(list.some((s) => s.id === added.id && !('password' in s)));
    const edited = await wire.call('edit_server', { input: { ...added, name: 'web2', password: 'x' } });
    assert.equal(edited.name, 'web2');
    await assert.rejects(wire.call('edit_server', { input: { name: 'a', host: 'b', port: 1, username: 'c', password: 'd' } }), /missing id/);
    await assert.rejects(wire.call('add_server', { input: { name: 'a', host: 'b', port: 70000, username: 'c', password: 'd' } }), /invalid args `input` for command `add_server`/);
    assert.equal(await wire.call('delete_server', { id: added.id }), null);
    // Deleting what is gone is no error; editing it is.
    assert.equal(await wire.call('delete_server', { id: added.id }), null);
    await assert.rejects(wire.call('edit_server', { input: { ...added, password: 'x' } }), /: server not found$/);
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
