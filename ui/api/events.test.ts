import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBackend } from './fakeBackend';
import { setTransport } from './transport';
import {
  listen,
  listenAppDebug,
  onSessionDownloadProgress,
  onSessionOutput,
  onSessionStatus,
  onSessionUploadProgress,
} from './events';
import { clearDebugLog, debugLog } from './debugLog';

let backend: FakeBackend;

beforeEach(() => {
  backend = new FakeBackend();
  setTransport(backend);
  clearDebugLog();
});
afterEach(() => setTransport(null));

const output = (sessionId: string, data: string) => ({ sessionId, data });

describe('listen', () => {
  it('hears from the moment it returns, stops once disposed, and a second dispose is harmless', () => {
    const seen: string[] = [];
    const off = listen('ssh-output', (p) => seen.push(p.data));
    const other = listen('ssh-output', (p) => seen.push(`other:${p.data}`));
    backend.emit('ssh-output', output('S', 'a'));
    off.dispose();
    off.dispose();
    backend.emit('ssh-output', output('S', 'b'));
    expect(seen).toEqual(['a', 'other:a', 'other:b']);
    other.dispose();
    expect(backend.listenerCount).toBe(0);
  });

  it('hears only its own event name', () => {
    const seen: unknown[] = [];
    listen('ssh-status', (p) => seen.push(p));
    backend.emit('ssh-output', output('S', 'a'));
    expect(seen).toEqual([]);
  });
});

describe('session-filtered subscriptions', () => {
  it('an event for another session does not reach the handler', () => {
    const seen: string[] = [];
    onSessionOutput('S1', (p) => seen.push(`out:${p.data}`));
    onSessionStatus('S1', (p) => seen.push(`status:${p.status}`));
    onSessionUploadProgress('S1', (p) => seen.push(`up:${p.bytesSent}`));
    onSessionDownloadProgress('S1', (p) => seen.push(`down:${p.bytesReceived}`));
    for (const id of ['S2', 'S1']) {
      backend.emit('ssh-output', output(id, id));
      backend.emit('ssh-status', { sessionId: id, status: 'connected', code: null, message: null });
      backend.emit('ssh-upload-progress', {
        sessionId: id,
        transferId: 't',
        fileName: 'f',
        localPath: '/l',
        remotePath: '/r',
        bytesSent: id === 'S1' ? 1 : 2,
        totalBytes: 2,
        status: 'progress',
        message: null,
      });
      backend.emit('ssh-download-progress', {
        sessionId: id,
        transferId: 't',
        remotePath: '/r',
        localPath: '/l',
        bytesReceived: id === 'S1' ? 3 : 4,
        totalBytes: 4,
        status: 'progress',
        message: null,
      });
    }
    expect(seen).toEqual(['out:S1', 'status:connected', 'up:1', 'down:3']);
  });
});

describe('app-debug', () => {
  it('each record becomes a debug log entry', () => {
    const off = listenAppDebug();
    backend.emit('app-debug', {
      tsMs: 1700000000123,
      scope: 'ssh.sftp_pool',
      message: 'reuse parked session',
      sessionId: 'S1',
      serverId: null,
    });
    off.dispose();
    backend.emit('app-debug', {
      tsMs: 1,
      scope: 'x',
      message: 'y',
      sessionId: null,
      serverId: null,
    });
    expect([...debugLog]).toEqual([
      {
        ts: 1700000000123,
        scope: 'ssh.sftp_pool',
        message: 'reuse parked session',
        sessionId: 'S1',
      },
    ]);
  });
});
