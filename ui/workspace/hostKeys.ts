// The host keys a person sees before a connection goes ahead: every host on the way (each jump,
// outermost first, then the server) is probed; a key seen before goes on, a first contact asks,
// a changed key stops. The terminal's ssh runs with strict host-key checking afterwards, so a key
// is trusted only once the person accepted it here.
import {
  errorText,
  sshHostKeyAccept,
  sshHostKeyForget,
  sshHostKeyProbe,
  type HostKeyAcceptArgs,
  type HostKeyForgetArgs,
  type HostKeyProbeArgs,
  type HostKeyProbeResult,
} from '../api';

export const HOST_KEY_MESSAGES = {
  refused: '已拒绝主机密钥',
  changed: '主机密钥已改变',
  badAnswer: '主机密钥检查失败：后端的回答无法识别',
} as const;

/** What the person is shown. */
export interface HostKeyPrompt {
  /** The name shown: the alias, or host (with ":port" unless 22). */
  label: string;
  host: string;
  port: number;
  alias?: string;
  /** A jump host rather than the server itself. */
  jump: boolean;
  /** The address behind an alias, when the backend resolved it. */
  address?: string;
  keyType: string;
  fingerprint: string;
  /** "changed": the fingerprint recorded before, and where. */
  oldFingerprint?: string;
  knownHosts?: { file: string; line: number };
}

/** The person's side; each question resolves once it is answered or dismissed. */
export interface HostKeyAsker {
  /** First contact: true to accept the key and connect. */
  firstContact(prompt: HostKeyPrompt): Promise<boolean>;
  /** A changed key: true once the person chose (and confirmed) to delete the old entry. */
  changed(prompt: HostKeyPrompt): Promise<boolean>;
}

/** Refuses every question: nothing is trusted without someone to ask. */
export const REFUSE_ALL: HostKeyAsker = {
  firstContact: async () => false,
  changed: async () => false,
};

export interface HostKeyCalls {
  probe(a: HostKeyProbeArgs): Promise<HostKeyProbeResult>;
  accept(a: HostKeyAcceptArgs): Promise<null>;
  forget(a: HostKeyForgetArgs): Promise<null>;
}

export const BACKEND_HOST_KEY_CALLS: HostKeyCalls = {
  probe: sshHostKeyProbe,
  accept: sshHostKeyAccept,
  forget: sshHostKeyForget,
};

export type HostKeyOutcome =
  | { ok: true }
  | {
      ok: false;
      code: 'HOST_KEY_REFUSED' | 'HOST_KEY_CHANGED';
      message: string;
      /** A failure to show besides the tab's state (recording or removing an entry failed). */
      notice?: string;
    };

export function hostKeyLabel(host: string, port: number, alias?: string): string {
  if (alias) return alias;
  if (port === 22) return host;
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

function checkedProbe(v: unknown): HostKeyProbeResult {
  const r = v as Partial<HostKeyProbeResult> | null;
  const known = r && (r.state === 'known' || r.state === 'unknown' || r.state === 'changed');
  const texts = known && [r.keyType, r.fingerprint, r.key].every((t) => typeof t === 'string');
  if (!texts) throw new Error(HOST_KEY_MESSAGES.badAnswer);
  return r as HostKeyProbeResult;
}

function promptOf(target: HostKeyProbeArgs, jump: boolean, r: HostKeyProbeResult): HostKeyPrompt {
  const label = hostKeyLabel(target.host, target.port, target.alias);
  const resolved =
    typeof r.host === 'string' && r.host !== '' && typeof r.port === 'number'
      ? hostKeyLabel(r.host, r.port)
      : '';
  return {
    label,
    ...(resolved && resolved !== label ? { address: resolved } : {}),
    host: target.host,
    port: target.port,
    ...(target.alias ? { alias: target.alias } : {}),
    jump,
    keyType: r.keyType,
    fingerprint: r.fingerprint,
    ...(r.oldFingerprint ? { oldFingerprint: r.oldFingerprint } : {}),
    ...(r.knownHosts ? { knownHosts: r.knownHosts } : {}),
  };
}

/**
 * Checks every target in order. A probe that fails is thrown; a refusal or a changed key is an
 * outcome, never retried. After the old entry of a changed key is deleted, it starts over from the first
 * target. `wanted` tells whether the connection is still wanted (its tab may have closed while a
 * question was open): nothing is recorded or removed for a connection nobody waits for.
 */
export async function checkHostKeys(
  targets: readonly HostKeyProbeArgs[],
  asker: HostKeyAsker,
  calls: HostKeyCalls = BACKEND_HOST_KEY_CALLS,
  wanted: () => boolean = () => true,
): Promise<HostKeyOutcome> {
  const refused = {
    ok: false,
    code: 'HOST_KEY_REFUSED',
    message: HOST_KEY_MESSAGES.refused,
  } as const;
  const changed = {
    ok: false,
    code: 'HOST_KEY_CHANGED',
    message: HOST_KEY_MESSAGES.changed,
  } as const;
  restart: for (;;) {
    for (const [i, target] of targets.entries()) {
      const result = checkedProbe(await calls.probe(target));
      if (result.state === 'known') continue;
      const prompt = promptOf(target, i < targets.length - 1, result);
      if (result.state === 'unknown') {
        if (!(await asker.firstContact(prompt)) || !wanted()) return refused;
        try {
          await calls.accept({
            host: target.host,
            port: target.port,
            keyType: result.keyType,
            key: result.key,
            fingerprint: result.fingerprint,
            ...(target.alias ? { alias: target.alias } : {}),
          });
        } catch (err) {
          return { ...refused, notice: `记录主机密钥失败：${errorText(err)}` };
        }
        continue;
      }
      if (!(await asker.changed(prompt)) || !wanted()) return changed;
      if (!result.knownHosts) {
        return { ...changed, notice: '删除旧记录失败：后端未说明旧记录的位置' };
      }
      try {
        await calls.forget({
          host: target.host,
          port: target.port,
          file: result.knownHosts.file,
          line: result.knownHosts.line,
          ...(target.alias ? { alias: target.alias } : {}),
        });
      } catch (err) {
        return { ...changed, notice: `删除旧记录失败：${errorText(err)}` };
      }
      continue restart;
    }
    return { ok: true };
  }
}

/**
 * Runs host-key checks one at a time per chain of hosts, so that two tabs opened together on the
 * same server ask once: the second probes after the first has answered and finds the key known.
 * Checks of other servers run side by side.
 */
export class HostKeyGate {
  private readonly tails = new Map<string, Promise<unknown>>();

  run<T>(targets: readonly HostKeyProbeArgs[], check: () => Promise<T>): Promise<T> {
    const key = targets.map((t) => `${t.alias ?? ''}|${t.host}|${t.port}`).join('>');
    const before = this.tails.get(key) ?? Promise.resolve();
    const mine = before.then(check, check);
    const tail = mine.catch(() => undefined);
    this.tails.set(key, tail);
    void tail.then(() => {
      if (this.tails.get(key) === tail) this.tails.delete(key);
    });
    return mine;
  }
}
