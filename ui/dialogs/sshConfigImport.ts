// Importing hosts from ~/.ssh/config: each ticked Host alias becomes a server that logs in "as
// the config says" (host = alias, name = alias), so ssh itself applies HostName, Port, User,
// IdentityFile and ProxyJump from the file.
import { errorText, sshConfigHosts, type ServerSummary, type SshConfigHost } from '../api';
import { addServer, listServers } from '../storage';
import type { ActionDeps } from './serverActions';

export interface ConfigHostRow extends SshConfigHost {
  /** A config server for this alias is saved already. */
  saved: boolean;
}

export function configHostRows(
  hosts: readonly SshConfigHost[],
  servers: readonly ServerSummary[],
): ConfigHostRow[] {
  const saved = new Set(servers.filter((s) => s.authMethod === 'config').map((s) => s.host));
  return hosts.map((h) => ({ ...h, saved: saved.has(h.alias) }));
}

/** The rows to show, or the reason there are none. */
export async function loadConfigHosts(
  servers: readonly ServerSummary[],
  read: () => Promise<SshConfigHost[]> = sshConfigHosts,
): Promise<{ rows: ConfigHostRow[]; error: string }> {
  try {
    const hosts = await read();
    if (!Array.isArray(hosts)) {
      return { rows: [], error: '读取 ~/.ssh/config 失败：后端的回答无法识别' };
    }
    return { rows: configHostRows(hosts, servers), error: '' };
  } catch (err) {
    return { rows: [], error: `读取 ~/.ssh/config 失败：${errorText(err)}` };
  }
}

const usablePort = (p: unknown): number =>
  typeof p === 'number' && Number.isInteger(p) && p >= 1 && p <= 65535 ? p : 22;

/** Adds the chosen hosts, in the config's order at the top of the list; how many were added. */
export async function importConfigHosts(
  deps: ActionDeps,
  chosen: readonly SshConfigHost[],
): Promise<number> {
  try {
    const already = new Set(
      listServers(deps.storage)
        .filter((s) => s.authMethod === 'config')
        .map((s) => s.host),
    );
    const fresh = chosen.filter((h) => !already.has(h.alias));
    // Each server goes in at the front: the last one first keeps the config's order.
    for (const h of [...fresh].reverse()) {
      await addServer(
        {
          name: h.alias,
          host: h.alias,
          port: usablePort(h.port),
          username: typeof h.user === 'string' ? h.user : '',
          password: '',
          authMethod: 'config',
        },
        deps.storage,
      );
    }
    deps.notify.success(`已导入 ${fresh.length} 台服务器`);
    await deps.workspace.reloadServers();
    return fresh.length;
  } catch (err) {
    deps.notify.error(`导入失败：${errorText(err)}`);
    return 0;
  }
}
