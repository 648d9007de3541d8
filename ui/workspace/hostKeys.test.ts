import { describe, expect, it } from 'vitest';
import type { HostKeyProbeArgs, HostKeyProbeResult } from '../api';
import { BackendError } from '../api/codec';
import {
  HOST_KEY_MESSAGES,
  HostKeyGate,
  checkHostKeys,
  hostKeyLabel,
  type HostKeyAsker,
  type HostKeyCalls,
  type HostKeyPrompt,
} from './hostKeys';

const jump: HostKeyProbeArgs = { host: '127.0.0.1', port: 2201 };
const target: HostKeyProbeArgs = { host: '127.0.0.2', port: 22, jumps: [{ host: '127.0.0.1', port: 2201, username: 'j', authMethod: 'agent' }] };

const key = (state: HostKeyProbeResult['state'], extra: Partial<HostKeyProbeResult> = {}): HostKeyProbeResult => ({
  state,
  keyType: 'ssh-ed25519',
  fingerprint: `SHA256:new-${state}`,
  key: 'AAAAC3NzaC1lZDI1NTE5',
  ...extra,
});
const changedKey = key('changed', {
  oldFingerprint: 'SHA256:old',
  knownHosts: { file: '/home/me/.ssh/known_hosts', line: 7 },
});

/** A backend whose probes answer from a script per host, and a person who answers from a list. */
function world(script: Record<string, HostKeyProbeResult[]>, answers: boolean[] = []) {
  const log: string[] = [];
  const prompts: { kind: string; prompt: HostKeyPrompt }[] = [];
  const calls: HostKeyCalls = {
    probe: async (a) => {
      log.push(`probe ${a.host}`);
      const next = script[a.host]!.shift();
      if (!next) throw new BackendError('no answer scripted');
      return next;
    },
    accept: async (a) => {
      log.push(`accept ${a.host}:${a.port} ${a.keyType} ${a.fingerprint} ${a.key}`);
      return null;
    },
    forget: async (a) => {
      log.push(`forget ${a.host}:${a.port} ${a.file}:${a.line}`);
      return null;
    },
  };
  const answer = async (kind: string, prompt: HostKeyPrompt) => {
    prompts.push({ kind, prompt });
    log.push(`ask ${kind} ${prompt.label}`);
    return answers.shift() ?? false;
  };
  const asker: HostKeyAsker = {
    firstContact: (p) => answer('first', p),
    changed: (p) => answer('changed', p),
  };
  return { calls, asker, log, prompts };
}

describe('host key decisions', () => {
  it.each([
    ['every key known: straight on', { '127.0.0.1': [key('known')], '127.0.0.2': [key('known')] }, [], { ok: true }, [
      'probe 127.0.0.1', 'probe 127.0.0.2',
    ]],
    ['first contact accepted: recorded, then on', { '127.0.0.1': [key('unknown')], '127.0.0.2': [key('known')] }, [true], { ok: true }, [
      'probe 127.0.0.1', 'ask first 127.0.0.1:2201',
      'accept 127.0.0.1:2201 ssh-ed25519 SHA256:new-unknown AAAAC3NzaC1lZDI1NTE5', 'probe 127.0.0.2',
    ]],
    ['first contact refused: nothing recorded, nothing further', { '127.0.0.1': [key('unknown')], '127.0.0.2': [] }, [false],
      { ok: false, code: 'HOST_KEY_REFUSED', message: HOST_KEY_MESSAGES.refused }, ['probe 127.0.0.1', 'ask first 127.0.0.1:2201']],
    ['changed and kept: stops', { '127.0.0.1': [key('known')], '127.0.0.2': [changedKey] }, [false],
      { ok: false, code: 'HOST_KEY_CHANGED', message: HOST_KEY_MESSAGES.changed },
      ['probe 127.0.0.1', 'probe 127.0.0.2', 'ask changed 127.0.0.2']],
    ['changed, old entry deleted: starts over from the first host and asks as a first contact',
      { '127.0.0.1': [key('known'), key('known')], '127.0.0.2': [changedKey, key('unknown')] }, [true, true], { ok: true }, [
        'probe 127.0.0.1', 'probe 127.0.0.2', 'ask changed 127.0.0.2',
        'forget 127.0.0.2:22 /home/me/.ssh/known_hosts:7',
        'probe 127.0.0.1', 'probe 127.0.0.2', 'ask first 127.0.0.2',
        'accept 127.0.0.2:22 ssh-ed25519 SHA256:new-unknown AAAAC3NzaC1lZDI1NTE5',
      ]],
  ] as const)('%s', async (_name, script, answers, outcome, log) => {
    const w = world(structuredClone(script) as unknown as Record<string, HostKeyProbeResult[]>, [...answers]);
    expect(await checkHostKeys([jump, target], w.asker, w.calls)).toEqual(outcome);
    expect(w.log).toEqual(log);
  });

  it('shows the person the host, whether it is a jump, the key type and both fingerprints', async () => {
    const w = world({ '127.0.0.1': [key('unknown')], '127.0.0.2': [changedKey] }, [true, false]);
    await checkHostKeys([jump, target], w.asker, w.calls);
    expect(w.prompts).toEqual([
      {
        kind: 'first',
        prompt: { label: '127.0.0.1:2201', host: '127.0.0.1', port: 2201, jump: true, keyType: 'ssh-ed25519', fingerprint: 'SHA256:new-unknown' },
      },
      {
        kind: 'changed',
        prompt: {
          label: '127.0.0.2', host: '127.0.0.2', port: 22, jump: false, keyType: 'ssh-ed25519', fingerprint: 'SHA256:new-changed',
          oldFingerprint: 'SHA256:old', knownHosts: { file: '/home/me/.ssh/known_hosts', line: 7 },
        },
      },
    ]);
  });

  it('a config alias is named by its alias, with the address it resolved to, and recorded with it', async () => {
    const w = world({ web: [key('unknown', { host: '127.0.0.1', port: 2201 })] }, [true]);
    const accepted: unknown[] = [];
    w.calls.accept = async (a) => (accepted.push(a), null);
    await checkHostKeys([{ host: 'web', port: 22, alias: 'web' }], w.asker, w.calls);
    expect(w.prompts[0]!.prompt).toMatchObject({ label: 'web', address: '127.0.0.1:2201' });
    expect(accepted).toEqual([
      { host: 'web', port: 22, keyType: 'ssh-ed25519', key: 'AAAAC3NzaC1lZDI1NTE5', fingerprint: 'SHA256:new-unknown', alias: 'web' },
    ]);
  });

  it('a failed probe fails the check; a reply it cannot read too', async () => {
    const w = world({ '127.0.0.1': [] });
    await expect(checkHostKeys([jump], w.asker, w.calls)).rejects.toThrow('no answer scripted');
    const odd = world({ '127.0.0.1': [{ state: 'maybe' } as unknown as HostKeyProbeResult] });
    await expect(checkHostKeys([jump], odd.asker, odd.calls)).rejects.toThrow(HOST_KEY_MESSAGES.badAnswer);
  });

  it.each([
    ['recording', key('unknown'), 'accept', '记录主机密钥失败：写入失败', 'HOST_KEY_REFUSED'],
    ['removing', changedKey, 'forget', '删除旧记录失败：系统级 known_hosts 无法在此修改', 'HOST_KEY_CHANGED'],
  ] as const)('a failure %s the entry stops with its reason', async (_n, answer, call, notice, code) => {
    const w = world({ '127.0.0.1': [answer] }, [true]);
    w.calls[call] = async () => {
      throw new BackendError(call === 'accept' ? '写入失败' : '系统级 known_hosts 无法在此修改');
    };
    expect(await checkHostKeys([jump], w.asker, w.calls)).toMatchObject({ ok: false, code, notice });
  });

  it('records and removes nothing for a connection nobody waits for any more', async () => {
    for (const answer of [key('unknown'), changedKey]) {
      const w = world({ '127.0.0.1': [answer] }, [true]);
      const outcome = await checkHostKeys([jump], w.asker, w.calls, () => false);
      expect(outcome.ok).toBe(false);
      expect(w.log.some((l) => l.startsWith('accept') || l.startsWith('forget'))).toBe(false);
    }
  });

  it.each([
    ['10.0.0.5', 22, undefined, '10.0.0.5'],
    ['10.0.0.5', 2222, undefined, '10.0.0.5:2222'],
    ['::1', 2222, undefined, '[::1]:2222'],
    ['prod', 2222, 'prod', 'prod'],
  ] as const)('%s port %s is shown as %s', (host, port, alias, label) => {
    expect(hostKeyLabel(host, port, alias)).toBe(label);
  });
});

describe('host key gate', () => {
  it('runs checks of one chain one after the other, and of other chains side by side', async () => {
    const gate = new HostKeyGate();
    const order: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const first = gate.run([jump], async () => {
      order.push('first starts');
      await held;
      order.push('first ends');
      throw new Error('first fails');
    });
    const second = gate.run([jump], async () => void order.push('second runs'));
    const other = gate.run([target], async () => void order.push('other runs'));
    await other;
    expect(order).toEqual(['first starts', 'other runs']);
    release();
    await expect(first).rejects.toThrow('first fails');
    await second;
    expect(order).toEqual(['first starts', 'other runs', 'first ends', 'second runs']);
  });
});
