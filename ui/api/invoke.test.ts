import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, missingKey } from './fakeBackend';
import { BackendError } from './codec';
import { setTransport } from './transport';
import { argShapes, errorText, invokeCommand, invokeWithTimeout } from './invoke';
import {
  expandUploadSources,
  localTerminalOpen,
  pickBackupSavePath,
  pickUploadFiles,
  sshConnect,
  sshListRemoteDir,
  sshUploadFile,
  terminalClose,
  terminalResize,
  terminalSend,
} from './commands';

function withBackend(handler: (cmd: string, args: unknown) => unknown): FakeBackend {
  const backend = new FakeBackend(handler);
  setTransport(backend);
  return backend;
}

/** A backend that, like the real dispatcher, accepts only top-level camel-case keys. */
function camelOnlyKeys(cmd: string, args: unknown, need: string): unknown {
  const obj = args as Record<string, unknown>;
  if (!(need in obj)) throw missingKey(cmd, need);
  return { sessionId: 'S1' };
}

const connectArgs = { serverId: 'srv', host: 'h', port: 22, username: 'u', password: 'p' };

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe('argument shapes', () => {
  it('spells each key in camel and snake form, bare and wrapped, in that order', () => {
    const values = {
      serverId: 'a',
      sessionId: 'b',
      transferId: 'c',
      localPath: 'd',
      remoteDir: 'e',
      remoteName: 'f',
      remotePath: 'g',
      localDir: 'h',
      defaultDir: 'i',
      workingDir: 'j',
      host: 'k',
      port: 1,
      username: 'l',
      password: 'm',
      data: 'n',
      cols: 2,
      rows: 3,
      paths: ['o'],
    };
    const snake = {
      server_id: 'a',
      session_id: 'b',
      transfer_id: 'c',
      local_path: 'd',
      remote_dir: 'e',
      remote_name: 'f',
      remote_path: 'g',
      local_dir: 'h',
      default_dir: 'i',
      working_dir: 'j',
      host: 'k',
      port: 1,
      username: 'l',
      password: 'm',
      data: 'n',
      cols: 2,
      rows: 3,
      paths: ['o'],
    };
    expect(argShapes(values)).toEqual([values, snake, { args: values }, { args: snake }]);
  });

  it('leaves out an absent optional value in every shape', () => {
    expect(argShapes({ sessionId: 's', remoteName: undefined })).toEqual([
      { sessionId: 's' },
      { session_id: 's' },
      { args: { sessionId: 's' } },
      { args: { session_id: 's' } },
    ]);
  });
});

describe('invokeCommand', () => {
  it('moves to the snake shape when the camel one is rejected as invalid args', async () => {
    const backend = withBackend((cmd, args) => camelOnlyKeys(cmd, args, 'session_id'));
    await expect(sshListRemoteDir('S1', '/tmp')).resolves.toEqual({ sessionId: 'S1' });
    expect(backend.calls.map((c) => c.args)).toEqual([
      { sessionId: 'S1', remoteDir: '/tmp' },
      { session_id: 'S1', remote_dir: '/tmp' },
    ]);
  });

  it('answers with the last rejection when every shape is rejected', async () => {
    let n = 0;
    const backend = withBackend(() => {
      n++;
      throw `invalid args attempt ${n}`;
    });
    const err = await sshConnect(connectArgs).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BackendError);
    expect(errorText(err)).toBe('invalid args attempt 4');
    expect(backend.calls).toHaveLength(4);
    expect(backend.calls[3]!.args).toEqual({
      args: { server_id: 'srv', host: 'h', port: 22, username: 'u', password: 'p' },
    });
  });

  it('returns any other backend failure at once, text unchanged', async () => {
    const backend = withBackend(() => {
      throw 'server not found';
    });
    const err = await sshConnect(connectArgs).catch((e: unknown) => e);
    expect(errorText(err)).toBe('server not found');
    expect(backend.calls).toHaveLength(1);
  });

  it('tries only the camel shapes for expand_upload_sources', async () => {
    const backend = withBackend((cmd) => {
      throw missingKey(cmd, 'paths');
    });
    await expect(expandUploadSources(['/a'])).rejects.toThrow('invalid args');
    expect(backend.calls.map((c) => c.args)).toEqual([
      { paths: ['/a'] },
      { args: { paths: ['/a'] } },
    ]);
  });

  it('takes only the names of the contract, each with its own arguments', async () => {
    const backend = withBackend(() => null);
    // The type checker runs over the tests too: each call marked here must stay refused by it.
    const listing = { sessionId: 'S', remoteDir: '/' };
    const refused = [
      // @ts-expect-error not a command of the backend
      () => invokeWithTimeout('ssh_exec', { sessionId: 'S' }, 0),
      // @ts-expect-error a resize without its size
      () => invokeCommand('ssh_resize', { sessionId: 'S' }, 0),
      // @ts-expect-error a listing answers entries, not a session
      (): Promise<{ sessionId: string }> => invokeCommand('ssh_list_remote_dir', listing, 0),
    ];
    expect(refused).toHaveLength(3);
    await invokeWithTimeout('page_storage_key', { legacyKey: 'old' }, 0);
    expect(backend.calls).toEqual([{ cmd: 'page_storage_key', args: { legacyKey: 'old' } }]);
  });

  it('fails without calling when given no shapes', async () => {
    const backend = withBackend(() => null);
    await expect(invokeCommand('ssh_close', { sessionId: 'S' }, 0, { shapes: [] })).rejects.toThrow(
      'no argument shapes',
    );
    expect(backend.calls).toHaveLength(0);
  });
});

describe('time limits', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('an answer just inside the limit wins', async () => {
    let answer!: (v: unknown) => void;
    withBackend(() => new Promise((resolve) => (answer = resolve)));
    const connect = sshConnect(connectArgs);
    await vi.advanceTimersByTimeAsync(4999);
    answer({ sessionId: 'S1' });
    await expect(connect).resolves.toEqual({ sessionId: 'S1' });
  });

  it('a connect answered after 5 s fails with the timeout text, is not retried, and its late answer is dropped', async () => {
    let answer!: (v: unknown) => void;
    const backend = withBackend(() => new Promise((resolve) => (answer = resolve)));
    const connect = sshConnect(connectArgs).catch((e: unknown) => errorText(e));
    await vi.advanceTimersByTimeAsync(5000);
    expect(await connect).toBe('Error: ssh_connect 调用超时（5000ms）');
    answer({ sessionId: 'late' });
    await vi.advanceTimersByTimeAsync(60000);
    expect(backend.calls).toHaveLength(1);
  });

  it('a late failure after the limit does not surface as an unhandled rejection', async () => {
    let fail!: (e: unknown) => void;
    withBackend(() => new Promise((_, reject) => (fail = reject)));
    const p = invokeWithTimeout('ssh_close', { sessionId: 'S' }, 100).catch((e: unknown) => errorText(e));
    await vi.advanceTimersByTimeAsync(100);
    fail('too late');
    await vi.advanceTimersByTimeAsync(0);
    expect(await p).toBe('Error: ssh_close 调用超时（100ms）');
  });

  it('transfers (limit 0) wait as long as the backend takes', async () => {
    let answer!: (v: unknown) => void;
    withBackend(() => new Promise((resolve) => (answer = resolve)));
    let settled = false;
    const upload = sshUploadFile({
      sessionId: 'S',
      transferId: 'T',
      localPath: '/l/a.bin',
      remoteDir: '/tmp',
    }).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(6 * 60 * 60 * 1000);
    expect(settled).toBe(false);
    answer({ remotePath: '/tmp/a.bin' });
    await expect(upload).resolves.toEqual({ remotePath: '/tmp/a.bin' });
  });
});

describe('per-command calls', () => {
  it.each([
    [
      'local',
      () => terminalSend('local', 'S', 'ls\r'),
      'local_terminal_send',
      { sessionId: 'S', data: 'ls\r' },
    ],
    [
      'ssh',
      () => terminalSend('ssh', 'S', 'ls\r'),
      'ssh_send_cmd',
      { sessionId: 'S', data: 'ls\r' },
    ],
    ['local', () => terminalClose('local', 'S'), 'local_terminal_close', { sessionId: 'S' }],
    ['ssh', () => terminalClose('ssh', 'S'), 'ssh_close', { sessionId: 'S' }],
    [
      'local',
      () => terminalResize('local', 'S', 80, 24),
      'local_terminal_resize',
      { sessionId: 'S', cols: 80, rows: 24 },
    ],
    [
      'ssh',
      () => terminalResize('ssh', 'S', 80, 24),
      'ssh_resize',
      { sessionId: 'S', cols: 80, rows: 24 },
    ],
  ] as const)('a %s tab sends %#: %s', async (_kind, run, cmd, args) => {
    const backend = withBackend(() => null);
    await run();
    expect(backend.calls).toEqual([{ cmd, args }]);
  });

  it.each([
    ['pick_upload_files without a remembered folder', () => pickUploadFiles(null), {}],
    ['pick_upload_files with one', () => pickUploadFiles('/home/u'), { defaultDir: '/home/u' }],
    ['local_terminal_open without a folder', () => localTerminalOpen(undefined), {}],
    ['local_terminal_open in a folder', () => localTerminalOpen('/srv'), { workingDir: '/srv' }],
    [
      'ssh_upload_file without a remote name',
      () => sshUploadFile({ sessionId: 'S', transferId: 'T', localPath: '/a', remoteDir: '/tmp' }),
      { sessionId: 'S', transferId: 'T', localPath: '/a', remoteDir: '/tmp' },
    ],
  ])('%s sends only the values it has', async (_name, run, args) => {
    const backend = withBackend(() => null);
    await run();
    expect(backend.calls[0]!.args).toEqual(args);
  });

  it('direct calls send one argument object and never fall back', async () => {
    const backend = withBackend((cmd) => {
      throw missingKey(cmd, 'defaultFileName');
    });
    await expect(pickBackupSavePath('quon.backup')).rejects.toThrow('invalid args');
    expect(backend.calls).toEqual([
      { cmd: 'pick_backup_save_path', args: { defaultFileName: 'quon.backup' } },
    ]);
  });
});

describe('errorText', () => {
  it.each([
    [
      'a backend failure shows its text',
      new BackendError('io error: lock poisoned'),
      'io error: lock poisoned',
    ],
    [
      'a page failure shows Error: and its message',
      new Error('ssh_connect 调用超时（5000ms）'),
      'Error: ssh_connect 调用超时（5000ms）',
    ],
    ['a bare string shows as is', 'server not found', 'server not found'],
  ])('%s', (_name, err, text) => {
    expect(errorText(err)).toBe(text);
  });
});
