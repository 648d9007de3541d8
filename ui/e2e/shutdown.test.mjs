// Ending the application while it works: SIGTERM in the middle of an upload and a download ends
// the real backend with no temporary file left on either side and no ssh client left; and a server
// that stops answering does not hold the ending beyond the backend's own limit (1.5 s of clean-up,
// so that the whole ending stays within 2 s).
//
// How long a clean ending takes depends on how busy the machine is (the clean-up waits for the
// server to take what was in flight); the tests wait for the process to end and check what it
// left, and the bound itself is checked where it is reached by waiting: a stopped server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, startSshd, tempDir, waitFor, wireClient } from './support.mjs';

let sshd;
before(async () => {
  sshd = await startSshd();
});
after(async () => {
  if (sshd && !sshd.skip) await sshd.stop();
});

// Processes still running whose command line names this sshd's port after "-p".
function sshClientsOf(port) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    const i = argv.indexOf('-p');
    if (argv[0].endsWith('ssh') && i >= 0 && argv[i + 1] === String(port)) found.push(pid);
  }
  return found;
}

// Starts an upload of a 4 GiB local file and a download of a 4 GiB remote archive on one terminal
// connection, and waits until both move data.
async function twoTransfers(backend, local, stamp) {
  const remoteUpload = `/tmp/.quon-upload-shutdown-${stamp}`;
  const remoteArchive = join(sshd.home, `.quon-download-shutdown-${stamp}.tar.gz`);
  const into = join(local.path, 'down');
  // Large enough to be still moving when the signal comes, even on a fast loopback.
  execFileSync('truncate', ['-s', '4G', join(local.path, 'big.bin')]);
  execFileSync('truncate', ['-s', '4G', remoteArchive]);
  execFileSync('chown', [`${sshd.user}:`, remoteArchive]);

  const w = wireClient(backend);
  await w.opened;
  const { sessionId } = await w.call('ssh_connect', {
    serverId: 'srv-1', host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password,
  });
  const status = () => w.events.filter((e) => e.event === 'ssh-status' && e.payload.sessionId === sessionId);
  await waitFor(() => status().some((e) => e.payload.status === 'connected'), 30000, 'connected');

  const upload = w.call('ssh_upload_file', {
    sessionId, transferId: 'up-1', localPath: join(local.path, 'big.bin'), remoteDir: '/tmp',
    remoteName: remoteUpload.slice('/tmp/'.length),
  }).catch((e) => e);
  const download = w.call('ssh_download_archive', {
    sessionId, transferId: 'dl-1', remotePath: remoteArchive, localDir: into,
  }).catch((e) => e);
  const moving = (name) => w.events.some((e) => e.event === name && e.payload.status === 'progress');
  await waitFor(() => moving('ssh-upload-progress') && moving('ssh-download-progress'), 30000, 'both moving');
  assert.ok(existsSync(join(into, '.quon-download-dl-1.tar.gz')), 'the local archive is being written');
  return {
    remoteUpload,
    remoteArchive,
    localArchive: join(into, '.quon-download-dl-1.tar.gz'),
    answers: Promise.all([upload, download]),
  };
}

// SIGTERM, then the process's own end. `ceiling` only keeps a hung backend from hanging the run.
async function terminate(backend, ceiling) {
  const signalled = Date.now();
  backend.proc.kill('SIGTERM');
  const end = await Promise.race([
    backend.exited,
    new Promise((r) => setTimeout(() => r('still running'), ceiling)),
  ]);
  assert.notEqual(end, 'still running', `the backend still ran ${ceiling} ms after SIGTERM: ${backend.stderr()}`);
  return { end, took: Date.now() - signalled };
}

// A backend of its own with two transfers moving, handed to `body`; whatever the test leaves is
// cleared afterwards.
async function whileTransfersMove(t, prefix, body) {
  if (sshd.skip) return t.skip(`sshd harness unavailable: ${sshd.skip}`);
  const backend = await startBackend();
  const local = tempDir(prefix);
  let files;
  try {
    files = await twoTransfers(backend, local, Date.now());
    await body(backend, files);
  } finally {
    sshd.signalConnections('CONT');
    if (backend.proc.exitCode === null && backend.proc.signalCode === null) backend.proc.kill('SIGKILL');
    await backend.exited;
    backend.home.remove();
    local.remove();
    if (files) {
      rmSync(files.remoteUpload, { force: true });
      rmSync(files.remoteArchive, { force: true });
    }
  }
}

test('SIGTERM during an upload and a download ends everything and leaves nothing behind', (t) =>
  whileTransfersMove(t, 'quon-shutdown-', async (backend, files) => {
    const { end, took } = await terminate(backend, 30000);
    t.diagnostic(`ended ${took} ms after SIGTERM`);
    assert.equal(end.code, 0, backend.stderr());
    assert.ok(!backend.stderr().includes('did not stop in time'), backend.stderr());
    await files.answers;

    assert.ok(!existsSync(files.remoteUpload), 'the partial upload stayed in /tmp');
    assert.ok(!existsSync(files.localArchive), 'the local archive stayed');
    assert.ok(!existsSync(files.remoteArchive), 'the remote archive stayed');
    assert.deepEqual(sshClientsOf(sshd.port), [], 'an ssh client outlived the backend');
  }));

test('a server that stops answering mid-transfer does not hold the ending past its limit', (t) =>
  whileTransfersMove(t, 'quon-shutdown-stopped-', async (backend, files) => {
    // Every process behind the connections stops: the transfers' next calls wait on the network,
    // which left alone would give up only after its 10 s timeout.
    assert.ok(sshd.signalConnections('STOP') > 0, 'live connections to stop');
    const { end, took } = await terminate(backend, 30000);
    t.diagnostic(`ended ${took} ms after SIGTERM`);
    assert.equal(end.code, 0, backend.stderr());
    assert.match(backend.stderr(), /did not stop in time/);
    // 1.5 s of clean-up and the way out; well short of the network timeout it would otherwise
    // wait for, with room for a busy machine to deliver the signal and reap the process.
    assert.ok(took < 5000, `it took ${took} ms`);
    await files.answers;
    assert.deepEqual(sshClientsOf(sshd.port), [], 'an ssh client outlived the backend');
  }));
