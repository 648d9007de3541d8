import { describe, expect, it } from 'vitest';
import { InputBatcher, defaultBatcherHost } from './inputBatcher';

function setup() {
  const sent: string[] = [];
  return { batcher: new InputBatcher(defaultBatcherHost((t) => sent.push(t))), sent };
}

// Lets the microtasks queued by the current step run; no timer gets a turn.
const endOfStep = () => Promise.resolve();

describe('input batching', () => {
  it('a keystroke on its own goes out right after the step it was reported in, before any timer', async () => {
    const { batcher, sent } = setup();
    batcher.push('l');
    expect(sent).toEqual([]);
    await endOfStep();
    expect(sent).toEqual(['l']);
  });

  it('texts reported within one step go out as one piece', async () => {
    const { batcher, sent } = setup();
    batcher.push('l');
    batcher.push('s');
    batcher.push(' -la');
    await endOfStep();
    expect(sent).toEqual(['ls -la']);
  });

  it.each([
    ['Enter', '\r'],
    ['a line feed in a paste', 'b\nc'],
    ['Backspace', '\x7f'],
    ['Ctrl+C', '\x03'],
    ['an arrow key', '\x1b[A'],
  ])('%s is sent at once with what was pending before it', async (_name, key) => {
    const { batcher, sent } = setup();
    batcher.push('a');
    batcher.push(key);
    expect(sent).toEqual([`a${key}`]);
    await endOfStep();
    expect(sent).toEqual([`a${key}`]);
  });

  it('an ESC later in a text does not flush it', () => {
    const { batcher, sent } = setup();
    batcher.push('x\x1b');
    expect(sent).toEqual([]);
  });

  it('dropping forgets pending input and its scheduled flush', async () => {
    const { batcher, sent } = setup();
    batcher.push('abc');
    batcher.drop();
    await endOfStep();
    expect(sent).toEqual([]);
    // A later key is sent on its own, not with the dropped text.
    batcher.push('d');
    await endOfStep();
    expect(sent).toEqual(['d']);
  });
});
