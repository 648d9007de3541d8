import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { InputBatcher, defaultBatcherHost } from './inputBatcher';

function setup() {
  const sent: string[] = [];
  return { batcher: new InputBatcher(defaultBatcherHost((t) => sent.push(t))), sent };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('input batching', () => {
  it('a keystroke on its own goes out right after the step it was reported in', () => {
    const { batcher, sent } = setup();
    batcher.push('l');
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(0);
    expect(sent).toEqual(['l']);
  });

  it('texts reported within one step go out as one piece', () => {
    const { batcher, sent } = setup();
    batcher.push('l');
    batcher.push('s');
    batcher.push(' -la');
    vi.advanceTimersByTime(0);
    expect(sent).toEqual(['ls -la']);
  });

  it.each([
    ['Enter', '\r'],
    ['a line feed in a paste', 'b\nc'],
    ['Backspace', '\x7f'],
    ['Ctrl+C', '\x03'],
    ['an arrow key', '\x1b[A'],
  ])('%s is sent at once with what was pending before it', (_name, key) => {
    const { batcher, sent } = setup();
    batcher.push('a');
    batcher.push(key);
    expect(sent).toEqual([`a${key}`]);
    vi.advanceTimersByTime(0);
    expect(sent).toEqual([`a${key}`]);
  });

  it('an ESC later in a text does not flush it', () => {
    const { batcher, sent } = setup();
    batcher.push('x\x1b');
    expect(sent).toEqual([]);
  });

  it('dropping forgets pending input and its scheduled flush', () => {
    const { batcher, sent } = setup();
    batcher.push('abc');
    batcher.drop();
    vi.advanceTimersByTime(10);
    expect(sent).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
