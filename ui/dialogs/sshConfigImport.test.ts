import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SshConfigHost } from '../api';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import { MemoryStorage, addServer, listServers, readStoredServers } from '../storage';
import { Workspace } from '../workspace/workspace';
import type { ActionDeps } from './serverActions';
import { configHostRows, importConfigHosts, loadConfigHosts } from './sshConfigImport';

const web: SshConfigHost = { alias: 'web', hostName: '127.0.0.1', port: 2201, user: 'deploy', identityFile: '/home/me/.ssh/id_ed25519' };
const db: SshConfigHost = { alias: 'db', hostName: '127.0.0.2', port: 22, user: 'postgres', proxyJump: 'web' };
const odd: SshConfigHost = { alias: 'odd', hostName: 'odd', port: 0, user: 'u' };

let storage: MemoryStorage;
let notices: string[];
let ws: Workspace;
let deps: ActionDeps;
let hosts: () => unknown;

beforeEach(async () => {
  hosts = () => [web, db];
  setTransport(
    new FakeBackend((cmd) => {
      if (cmd === 'ssh_config_hosts') return hosts();
      if (cmd === 'local_terminal_open') return { sessionId: 'l1' };
      return null;
    }),
  );
  storage = new MemoryStorage();
  notices = [];
  const notify = {
    success: (m: string) => notices.push(`success:${m}`),
    warning: (m: string) => notices.push(`warning:${m}`),
    error: (m: string) => notices.push(`error:${m}`),
  };
  ws = new Workspace({ storage, notify });
  await ws.start();
  deps = { storage, notify, workspace: ws, confirm: async () => true };
});
afterEach(async () => {
  await ws.dispose();
  setTransport(null);
});

describe('import from ~/.ssh/config', () => {
  it('adds the ticked hosts in the config’s order as config servers named by their alias', async () => {
    await addServer({ name: 'old', host: '10.0.0.1', port: 22, username: 'u', password: 'p' }, storage);
    expect(await importConfigHosts(deps, [web, db, odd])).toBe(3);
    expect(readStoredServers(storage).slice(0, 3).map(({ id: _id, ...r }) => r)).toEqual([
      { name: 'web', host: 'web', port: 2201, username: 'deploy', passwordEnc: '', authMethod: 'config' },
      { name: 'db', host: 'db', port: 22, username: 'postgres', passwordEnc: '', authMethod: 'config' },
      // A port no record can hold: the alias decides it anyway.
      { name: 'odd', host: 'odd', port: 22, username: 'u', passwordEnc: '', authMethod: 'config' },
    ]);
    expect(ws.state.servers.map((s) => s.name)).toEqual(['web', 'db', 'odd', 'old']);
    expect(notices).toEqual(['success:已导入 3 台服务器']);
  });

  it('marks and skips aliases saved already', async () => {
    await importConfigHosts(deps, [web]);
    const { rows, error } = await loadConfigHosts(listServers(storage));
    expect(error).toBe('');
    expect(rows.map((r) => [r.alias, r.saved])).toEqual([['web', true], ['db', false]]);
    // A password server that happens to be called "db" is not the alias.
    expect(configHostRows([db], [{ id: 'x', name: 'db', host: 'db', port: 22, username: 'u' }])[0]!.saved).toBe(false);
    expect(await importConfigHosts(deps, [web, db])).toBe(1);
    expect(listServers(storage).map((s) => s.host)).toEqual(['db', 'web']);
  });

  it.each([
    ['a refusal', () => { throw '无法读取 ~/.ssh/config'; }, '读取 ~/.ssh/config 失败：无法读取 ~/.ssh/config'],
    ['an answer that is no list', () => ({ hosts: [] }), '读取 ~/.ssh/config 失败：后端的回答无法识别'],
  ])('%s is shown instead of rows', async (_name, answer, error) => {
    hosts = answer;
    expect(await loadConfigHosts([])).toEqual({ rows: [], error });
  });
});
