import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AckBatcher } from './acks';

afterEach(() => {
  vi.useRealTimers();
});

describe('output acknowledgements', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('sums per session and sends one frame per 16 ms window', () => {
    const sent: Record<string, number>[] = [];
    const batcher = new AckBatcher((a) => sent.push(a));
    batcher.add('A', 10, 0);
    batcher.add('B', 3, 0);
    batcher.add('A', 5, 0);
    vi.advanceTimersByTime(15);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([{ A: 15, B: 3 }]);
    batcher.add('B', 7, 0);
    vi.advanceTimersByTime(16);
    expect(sent).toEqual([{ A: 15, B: 3 }, { B: 7 }]);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(2);
  });

  it.each([
    ['nothing written', 'A', 0],
    ['a negative count', 'A', -4],
    ['not a number', 'A', Number.NaN],
    ['no session', '', 12],
  ])('ignores %s', (_name, session, units) => {
    const sent: Record<string, number>[] = [];
    const batcher = new AckBatcher((a) => sent.push(a));
    batcher.add(session, units, 0);
    vi.advanceTimersByTime(100);
    expect(sent).toEqual([]);
  });

  it('sends only what arrived on the current connection, and drops what one gathered once another opens', () => {
    const sent: Record<string, number>[] = [];
    let current = 1;
    const batcher = new AckBatcher((a) => sent.push(a), 16, () => current);
    batcher.add('A', 4, 1);
    // Written late, after the page reconnected: the new connection counts it when it is resent.
    current = 2;
    batcher.add('A', 6, 1);
    batcher.add('A', 5, 2);
    batcher.add('B', 1, 2);
    vi.advanceTimersByTime(16);
    expect(sent).toEqual([{ A: 5, B: 1 }]);
    batcher.add('A', 3, 2);
    current = 3;
    batcher.add('A', 2, 3);
    vi.advanceTimersByTime(16);
    batcher.add('B', 8, 3);
    current = 4;
    vi.advanceTimersByTime(16);
    expect(sent).toEqual([{ A: 5, B: 1 }, { A: 2 }]);
  });
});
