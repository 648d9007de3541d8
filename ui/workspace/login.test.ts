import { describe, expect, it } from 'vitest';
import { MemoryStorage, addServer, deleteServer, listServers, updateServer, type ServerSummary } from '../storage';
import { JUMP_MESSAGES, LoginSetupError, jumpLinks, resolveLogin, type JumpSetting } from './login';

describe('jump chains', () => {
  // Each server: [id, jumpServerId, jumpAlias].
  const list = (...rows: [string, string?, string?][]): JumpSetting[] =>
    rows.map(([id, jumpServerId, jumpAlias]) => ({ id, jumpServerId, jumpAlias }));
  const names = (links: ReturnType<typeof jumpLinks>) =>
    links.map((l) => ('alias' in l ? `alias:${l.alias}` : l.server.id));

  it.each([
    ['no jump', list(['t']), []],
    ['one saved jump', list(['t', 'a'], ['a']), ['a']],
    ['a chain, outermost first', list(['t', 'a'], ['a', 'b'], ['b']), ['b', 'a']],
    ['a config alias', list(['t', undefined, 'bastion']), ['alias:bastion']],
    ['a chain that ends in an alias', list(['t', 'a'], ['a', undefined, 'edge']), ['alias:edge', 'a']],
    ['a saved jump wins over an alias beside it', list(['t', 'a', 'x'], ['a']), ['a']],
  ])('%s', (_name, servers, expected) => {
    expect(names(jumpLinks(servers[0]!, servers))).toEqual(expected);
  });

  it.each([
    ['itself', list(['t', 't']), JUMP_MESSAGES.cycle],
    ['a two-server loop', list(['t', 'a'], ['a', 't']), JUMP_MESSAGES.cycle],
    ['a loop further on', list(['t', 'a'], ['a', 'b'], ['b', 'a']), JUMP_MESSAGES.cycle],
    ['a jump server that is gone', list(['t', 'a'], ['a', 'gone']), JUMP_MESSAGES.missing],
  ])('refuses %s', (_name, servers, message) => {
    expect(() => jumpLinks(servers[0]!, servers)).toThrow(new LoginSetupError(message));
  });
});

describe('connect arguments', () => {
  async function fixture() {
    const storage = new MemoryStorage();
    const edge = await addServer(
      { name: 'edge', host: '10.0.0.1', port: 22, username: 'e', password: '', authMethod: 'agent', jumpAlias: 'outer' },
      storage,
    );
    const mid = await addServer(
      {
        name: 'mid', host: '10.0.0.2', port: 2201, username: 'm', password: '', authMethod: 'key',
        keyPath: '/keys/mid', passphrase: 'mid-phrase', jumpServerId: edge.id,
      },
      storage,
    );
    const target = await addServer(
      { name: 'db', host: '10.0.0.3', port: 2202, username: 'root', password: 'db-pw', jumpServerId: mid.id },
      storage,
    );
    return { storage, edge, mid, target };
  }

  const outer = { host: 'outer', port: 22, username: '', authMethod: 'config', alias: 'outer' };
  const edgeHop = { host: '10.0.0.1', port: 22, username: 'e', authMethod: 'agent' };
  const midHop = {
    host: '10.0.0.2', port: 2201, username: 'm', authMethod: 'key', keyPath: '/keys/mid', passphrase: 'mid-phrase',
  };

  it('carries each hop decrypted, outermost first, and probes every host through those before it', async () => {
    const { storage, target } = await fixture();
    const { connect, probes } = await resolveLogin(target, storage);
    expect(connect).toEqual({
      serverId: target.id,
      host: '10.0.0.3',
      port: 2202,
      username: 'root',
      password: 'db-pw',
      authMethod: 'password',
      jumps: [outer, edgeHop, midHop],
    });
    expect(probes).toEqual([
      { host: 'outer', port: 22, alias: 'outer' },
      { host: '10.0.0.1', port: 22, jumps: [outer] },
      { host: '10.0.0.2', port: 2201, jumps: [outer, edgeHop] },
      { host: '10.0.0.3', port: 2202, jumps: [outer, edgeHop, midHop] },
    ]);
  });

  it('takes host, port and user from the tab and the login from storage as it is now', async () => {
    const { storage, mid } = await fixture();
    const snapshot: ServerSummary = { ...mid, host: 'old-host', port: 1, username: 'old' };
    await updateServer({ ...mid, passphrase: 'changed', jumpServerId: undefined }, storage);
    const { connect } = await resolveLogin(snapshot, storage);
    expect(connect).toEqual({
      serverId: mid.id, host: 'old-host', port: 1, username: 'old', password: '',
      authMethod: 'key', keyPath: '/keys/mid', passphrase: 'changed',
    });
  });

  it('a config server is probed and connected by its alias', async () => {
    const storage = new MemoryStorage();
    const s = await addServer(
      { name: 'web', host: 'web-prod', port: 22, username: '', password: '', authMethod: 'config' },
      storage,
    );
    const { connect, probes } = await resolveLogin(s, storage);
    expect(connect).toEqual({ serverId: s.id, host: 'web-prod', port: 22, username: '', password: '', authMethod: 'config' });
    expect(probes).toEqual([{ host: 'web-prod', port: 22, alias: 'web-prod' }]);
  });

  it('a cycle made behind the form’s back, or a jump server deleted, is a setup failure', async () => {
    const { storage, edge, mid, target } = await fixture();
    await updateServer({ ...edge, jumpAlias: undefined, jumpServerId: target.id, passphrase: null }, storage);
    await expect(resolveLogin(target, storage)).rejects.toThrow(new LoginSetupError(JUMP_MESSAGES.cycle));
    deleteServer(mid.id, storage);
    await expect(resolveLogin(target, storage)).rejects.toThrow(new LoginSetupError(JUMP_MESSAGES.missing));
    expect(listServers(storage)).toHaveLength(2);
  });
});
