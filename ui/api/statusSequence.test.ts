import { describe, expect, it } from 'vitest';
import { StatusSequence } from './statusSequence';

describe('StatusSequence', () => {
  it('hears each numbered status of a session once, whatever comes again', () => {
    const seen = new StatusSequence();
    const heard = (sessionId: string, seq?: number) =>
      seen.isNew(seq === undefined ? { sessionId, status: 'x' } : { sessionId, status: 'x', seq });
    const cases: [string, number | undefined, boolean][] = [
      ['a', 1, true],
      ['a', 2, true],
      ['a', 2, false], // sent again after a reconnect
      ['a', 1, false],
      ['b', 1, true], // each session counts on its own
      ['a', 4, true], // a number skipped is not waited for
      ['a', 3, false],
      ['a', undefined, true], // unnumbered statuses are never repeats
      ['a', undefined, true],
    ];
    for (const [sessionId, seq, fresh] of cases) {
      expect(heard(sessionId, seq), `${sessionId} #${seq}`).toBe(fresh);
    }
    expect(seen.isNew(null)).toBe(true);
    expect(seen.isNew({ sessionId: 'a', seq: Number.NaN })).toBe(true);
  });
});
