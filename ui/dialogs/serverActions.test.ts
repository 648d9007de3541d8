import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import {
  MemoryStorage,
  STORAGE_KEYS,
  addServer,
  encryptText,
  exportBackup,
  listServers,
  readStoredServers,
} from '../storage';
import { Workspace } from '../workspace/workspace';
import type { ServerFormResult } from './serverForm';
import {
  deleteServerFlow,
  exportServers,
  importBackupText,
  submitServerForm,
  type ActionDeps,
  type ConfirmOptions,
} from './serverActions';

let backend: FakeBackend;
let storage: MemoryStorage;
let notices: string[];
let confirms: ConfirmOptions[];
let confirmAnswer: boolean;
let savedFiles: { path: string; content: string }[];
let savePath: string | null;
let ws: Workspace;
let deps: ActionDeps;
let sessions = 0;

beforeEach(async () => {
  sessions = 0;
  savedFiles = [];
  savePath = '/tmp/out.bak';
  backend = new FakeBackend((cmd, args) => {
    const a = args as Record<string, unknown>;
    if (cmd === 'ssh_connect' || cmd === 'local_terminal_open') return { sessionId: `s${++sessions}` };
    if (cmd === 'pick_backup_save_path') return savePath;
    if (cmd === 'save_backup_file') savedFiles.push({ path: a.path as string, content: a.content as string });
    if (cmd === 'consume_startup_intent') return null;
    if (cmd === 'ssh_host_key_probe') return { state: 'known', keyType: 'ssh-ed25519', fingerprint: 'SHA256:k', key: 'AAAA' };
    return null;
  });
  setTransport(backend);
  storage = new MemoryStorage();
  notices = [];
  confirms = [];
  confirmAnswer = true;
  const notify = {
    success: (m: string) => notices.push(`success:${m}`),
    warning: (m: string) => notices.push(`warning:${m}`),
    error: (m: string) => notices.push(`error:${m}`),
  };
  ws = new Workspace({ storage, notify });
  await ws.start();
  deps = {
    storage,
    notify,
    workspace: ws,
    confirm: async (o) => {
      confirms.push(o);
      return confirmAnswer;
    },
    now: () => new Date(2026, 5, 25, 8, 30, 0),
  };
});
afterEach(async () => {
  await ws.dispose();
  setTransport(null);
});

/** A form result for a password server, with `over` on top. */
const result = (over: Partial<ServerFormResult>): ServerFormResult => ({
  name: 'a', host: 'h', port: 22, username: 'u', authMethod: 'password', password: 'pw', preservePassword: false,
  keyPath: '', passphrase: '', preservePassphrase: false, jumpServerId: '', jumpAlias: '', ...over,
});

const add = (name: string) =>
  addServer({ name, host: '127.0.0.1', port: 22, username: 'u', password: `${name}-pw` }, storage);

describe('add and edit', () => {
  it('adds, then edits without touching the password and keeps the ciphertext byte for byte', async () => {
    await submitServerForm(deps, 'add', null, result({}));
    const [before] = readStoredServers(storage);
    await submitServerForm(
      deps, 'edit', before!.id, result({ name: 'b', host: 'h2', port: 2222, username: 'v', password: '', preservePassword: true }),
    );
    const [after] = readStoredServers(storage);
    expect(after).toEqual({ ...before, name: 'b', host: 'h2', port: 2222, username: 'v' });
    expect(ws.state.servers.map((s) => s.name)).toEqual(['b']);
    expect(notices).toEqual(['success:已新增', 'success:已更新']);
  });

  it('editing a server that disappeared meanwhile shows the failure', async () => {
    await submitServerForm(deps, 'edit', 'gone', result({ name: 'b', username: 'v', password: 'x' }));
    expect(notices).toEqual(['error:Error: 服务器配置不存在']);
  });

  it('adds a key server through a jump, then edits it keeping its passphrase', async () => {
    const jump = await add('jump');
    await submitServerForm(
      deps, 'add', null,
      result({ name: 'k', authMethod: 'key', password: 'ignored', keyPath: '/id', passphrase: 'kp', jumpServerId: jump.id }),
    );
    const [k] = readStoredServers(storage);
    expect(k).toMatchObject({ name: 'k', passwordEnc: '', authMethod: 'key', keyPath: '/id', jumpServerId: jump.id });
    await submitServerForm(
      deps, 'edit', k!.id,
      result({ name: 'k2', authMethod: 'key', password: '', keyPath: '/id2', preservePassphrase: true, jumpAlias: 'edge' }),
    );
    const [after] = readStoredServers(storage);
    expect(after).toEqual({
      id: k!.id, name: 'k2', host: 'h', port: 22, username: 'u', passwordEnc: '',
      authMethod: 'key', keyPath: '/id2', passphraseEnc: k!.passphraseEnc, jumpAlias: 'edge',
    });
  });
});

describe('delete', () => {
  it('asks first; cancelling keeps everything', async () => {
    const s = await add('prod');
    confirmAnswer = false;
    await deleteServerFlow(deps, s);
    expect(confirms).toEqual([
      { title: '删除服务器', message: '确认删除 prod？', confirmText: '删除', cancelText: '取消' },
    ]);
    expect(listServers(storage)).toHaveLength(1);
    expect(notices).toEqual([]);
  });

  it('removes the server, closes its tabs and brings the local terminal back', async () => {
    const s = await add('prod');
    await ws.openServerTab(s);
    await deleteServerFlow(deps, s);
    expect(listServers(storage)).toEqual([]);
    expect(ws.tabs.map((t) => t.kind)).toEqual(['local']);
    expect(backend.calls.some((c) => c.cmd === 'ssh_close')).toBe(true);
    expect(notices).toEqual(['success:已删除']);
  });
});

describe('export and import', () => {
  it('with no servers only warns; no save dialog opens', async () => {
    await exportServers(deps);
    expect(notices).toEqual(['warning:当前没有可导出的服务器']);
    expect(backend.calls.map((c) => c.cmd)).not.toContain('pick_backup_save_path');
  });

  it('a cancelled save dialog stops silently', async () => {
    await add('a');
    savePath = null;
    await exportServers(deps);
    expect(notices).toEqual([]);
    expect(savedFiles).toEqual([]);
  });

  it('exports with the proposed name and imports the file back over a changed list', async () => {
    await add('a');
    await add('b');
    await exportServers(deps);
    expect(backend.calls.find((c) => c.cmd === 'pick_backup_save_path')!.args).toEqual({
      defaultFileName: 'quon-ssh-servers-20260625-083000.bak',
    });
    expect(notices).toEqual(['success:已导出 2 台服务器']);
    const file = savedFiles[0]!;
    expect(file.path).toBe('/tmp/out.bak');
    const exported = readStoredServers(storage);

    await add('c');
    await ws.openServerTab(listServers(storage)[0]!);
    await importBackupText(deps, async () => `${file.content}\n`);
    expect(confirms.at(-1)).toEqual({
      title: '导入服务器',
      message: '检测到 2 台服务器备份，导入后将覆盖当前服务器清单，是否继续？',
      confirmText: '覆盖恢复',
      cancelText: '取消',
    });
    expect(readStoredServers(storage)).toEqual(exported);
    expect(ws.state.servers.map((s) => s.name)).toEqual(['b', 'a']);
    expect(ws.tabs.map((t) => t.kind)).toEqual(['local']);
    expect(ws.state.selectedServerId).toBe('');
    expect(notices.at(-1)).toBe('success:已恢复 2 台服务器');
  });

  // Every refusal says why, in the notice itself.
  it.each([
    ['not a backup', async () => 'hello', /^error:导入失败：Error: 所选文件不是有效的备份文件$/],
    [
      'a backup with an invalid record',
      (st: MemoryStorage) =>
        encryptText(JSON.stringify({ magic: 'quon-ssh-server-backup', version: 1, servers: [{ id: 'x' }] }), st),
      /^error:导入失败：Error: 备份文件中存在无效的服务器数据$/,
    ],
    [
      'a backup made by another installation',
      async () => {
        const elsewhere = new MemoryStorage();
        await addServer({ name: 'far', host: 'h', port: 22, username: 'u', password: 'p' }, elsewhere);
        return exportBackup(elsewhere);
      },
      /^error:导入失败：Error: 备份文件是用另一台设备（另一个安装）的密钥加密的，无法在此解密/,
    ],
    [
      // A platform error whose message is empty (as WebCrypto's and file reading's can be).
      'a file that cannot be read',
      async () => Promise.reject(new DOMException('', 'NotReadableError')),
      /^error:导入失败：Error: NotReadableError$/,
    ],
  ])('%s changes nothing and asks nothing', async (_name, make, notice) => {
    const s = await add('keep');
    await ws.openServerTab(s);
    const before = storage.getItem(STORAGE_KEYS.servers);
    await importBackupText(deps, () => make(storage));
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatch(notice);
    expect(confirms).toEqual([]);
    expect(storage.getItem(STORAGE_KEYS.servers)).toBe(before);
    expect(ws.tabs.map((t) => t.kind)).toEqual(['ssh']);
  });

  it('declining the overwrite changes nothing', async () => {
    await add('a');
    const content = await exportBackup(storage);
    await add('b');
    confirmAnswer = false;
    await importBackupText(deps, async () => content);
    expect(listServers(storage).map((s) => s.name)).toEqual(['b', 'a']);
    expect(notices).toEqual([]);
  });
});
