import { describe, expect, it } from 'vitest';
import type { HostKeyPrompt } from '../workspace/hostKeys';
import { HostKeyPrompts } from './hostKeyPrompts';

const prompt = (label: string): HostKeyPrompt => ({
  label,
  host: label,
  port: 22,
  jump: false,
  keyType: 'ssh-ed25519',
  fingerprint: `SHA256:${label}`,
});

describe('host key questions', () => {
  it('shows one question at a time, in the order asked, each answered by its own answer', async () => {
    const q = new HostKeyPrompts();
    const a = q.firstContact(prompt('a'));
    const b = q.changed(prompt('b'));
    expect(q.current).toEqual({ kind: 'first-contact', prompt: prompt('a') });
    expect(q.pending).toBe(2);
    q.answer(true);
    expect(await a).toBe(true);
    expect(q.current).toEqual({ kind: 'changed', prompt: prompt('b') });
    q.answer(false);
    expect(await b).toBe(false);
    expect(q.current).toBeNull();
    // An answer with nothing asked goes nowhere.
    q.answer(true);
    expect(q.pending).toBe(0);
  });

  it('refuses everything still waiting when the page goes away', async () => {
    const q = new HostKeyPrompts();
    const all = [q.firstContact(prompt('a')), q.changed(prompt('b'))];
    q.refuseAll();
    expect(await Promise.all(all)).toEqual([false, false]);
    expect(q.current).toBeNull();
  });
});
