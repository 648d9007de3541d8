// What a connect call carries: the server's login method with its secrets decrypted, and the jump
// hosts on the way, resolved from the saved list. The secrets are read anew for every connect, as
// the password always was; host, port and user name come from the tab's snapshot.
import type { ConnectArgs, HostKeyProbeArgs, JumpHop, ServerSummary } from '../api';
import {
  SERVER_NOT_FOUND,
  authMethodOf,
  decryptPassphrase,
  decryptText,
  readStoredServers,
  type KeyValueStorage,
  type StoredServer,
} from '../storage';

export const JUMP_MESSAGES = {
  cycle: '跳板机设置形成了循环',
  missing: '跳板机配置不存在',
} as const;

/**
 * A login that cannot work as the list stands (a jump cycle, a jump server that is gone):
 * trying again changes nothing, so it is never retried.
 */
export class LoginSetupError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'LoginSetupError';
  }
}

/** What a chain is built from: a server's own jump setting. */
export interface JumpSetting {
  id: string;
  jumpServerId?: string;
  jumpAlias?: string;
}

/** One hop before a server: a saved server, or a ~/.ssh/config alias. */
export type JumpLink<S> = { server: S } | { alias: string };

/**
 * The hops before `start`, outermost first. A saved jump is followed through its own jump; an
 * alias ends the chain (whatever lies behind it is the config's business). A server met twice
 * (the start included) is a cycle.
 */
export function jumpLinks<S extends JumpSetting>(
  start: JumpSetting,
  servers: readonly S[],
): JumpLink<S>[] {
  const links: JumpLink<S>[] = [];
  const seen = new Set([start.id]);
  let current: JumpSetting = start;
  for (;;) {
    if (current.jumpServerId) {
      const id = current.jumpServerId;
      if (seen.has(id)) throw new LoginSetupError(JUMP_MESSAGES.cycle);
      const next = servers.find((s) => s.id === id);
      if (!next) throw new LoginSetupError(JUMP_MESSAGES.missing);
      seen.add(id);
      links.unshift({ server: next });
      current = next;
    } else {
      if (current.jumpAlias) links.unshift({ alias: current.jumpAlias });
      return links;
    }
  }
}

/** The record's method and decrypted secrets, as one hop or the target carries them. */
async function hopOf(record: StoredServer, storage: KeyValueStorage): Promise<JumpHop> {
  const { host, port, username } = record;
  switch (authMethodOf(record)) {
    case 'password':
      return {
        host,
        port,
        username,
        authMethod: 'password',
        password: await decryptText(record.passwordEnc, storage),
      };
    case 'key': {
      const passphrase = await decryptPassphrase(record, storage);
      return {
        host,
        port,
        username,
        authMethod: 'key',
        keyPath: record.keyPath,
        ...(passphrase ? { passphrase } : {}),
      };
    }
    case 'agent':
      return { host, port, username, authMethod: 'agent' };
    case 'config':
      return { host, port, username, authMethod: 'config', alias: host };
  }
}

function aliasHop(alias: string): JumpHop {
  return { host: alias, port: 22, username: '', authMethod: 'config', alias };
}

export interface ResolvedLogin {
  connect: ConnectArgs;
  /** The host-key checks to make, outermost hop first and the server last. */
  probes: HostKeyProbeArgs[];
}

/** The connect arguments for a tab's server, read from the stored list. */
export async function resolveLogin(
  server: ServerSummary,
  storage: KeyValueStorage,
): Promise<ResolvedLogin> {
  const records = readStoredServers(storage);
  const record = records.find((r) => r.id === server.id);
  if (!record) throw new Error(SERVER_NOT_FOUND);
  const links = jumpLinks(record, records);
  const jumps: JumpHop[] = [];
  for (const link of links) {
    jumps.push('alias' in link ? aliasHop(link.alias) : await hopOf(link.server, storage));
  }
  const { host, port, username } = server;
  const own = await hopOf({ ...record, host, port, username }, storage);
  const connect: ConnectArgs = {
    serverId: server.id,
    host: own.host,
    port: own.port,
    username: own.username,
    password: own.password ?? '',
    authMethod: own.authMethod,
    ...(own.keyPath ? { keyPath: own.keyPath } : {}),
    ...(own.passphrase ? { passphrase: own.passphrase } : {}),
    ...(jumps.length > 0 ? { jumps } : {}),
  };
  const probes = [...jumps, own].map((hop, i) => probeOf(hop, jumps.slice(0, i)));
  return { connect, probes };
}

function probeOf(hop: JumpHop, before: JumpHop[]): HostKeyProbeArgs {
  return {
    host: hop.host,
    port: hop.port,
    ...(before.length > 0 ? { jumps: before } : {}),
    ...(hop.alias ? { alias: hop.alias } : {}),
  };
}
