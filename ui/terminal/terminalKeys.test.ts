import { describe, expect, it } from 'vitest';
import { keyAction, neighbourTab, type KeyPress } from './terminalKeys';

function press(spec: string, type = 'keydown'): KeyPress {
  const parts = spec.split('+');
  const key = parts.pop()!;
  const code = /^[A-Za-z]$/.test(key) ? `Key${key.toUpperCase()}` : key;
  return {
    type,
    key,
    code,
    ctrlKey: parts.includes('Ctrl'),
    shiftKey: parts.includes('Shift'),
    altKey: parts.includes('Alt'),
    metaKey: parts.includes('Meta'),
  };
}

describe('keyAction', () => {
  it.each([
    ['Ctrl+Shift+C', 'copy'],
    ['Ctrl+Shift+c', 'copy'],
    ['Ctrl+Insert', 'copy'],
    ['Ctrl+Shift+V', 'paste'],
    ['Shift+Insert', 'paste'],
    ['Ctrl+Shift+T', 'new-tab'],
    ['Ctrl+Shift+W', 'close-tab'],
    ['Ctrl+Tab', 'next-tab'],
    ['Ctrl+PageDown', 'next-tab'],
    ['Ctrl+Shift+Tab', 'previous-tab'],
    ['Ctrl+PageUp', 'previous-tab'],
    ['Ctrl+Shift+F', 'search'],
    // The shell's own keys.
    ['Ctrl+c', null],
    ['Ctrl+v', null],
    ['Ctrl+w', null],
    ['Ctrl+t', null],
    ['Ctrl+f', null],
    ['Tab', null],
    ['Shift+Tab', null],
    ['PageDown', null],
    ['Shift+PageUp', null],
    ['Insert', null],
    ['Ctrl+Shift+Insert', null],
    ['Ctrl+Alt+Shift+C', null],
    ['Meta+Shift+C', null],
    ['C', null],
  ])('%s → %s', (spec, action) => {
    expect(keyAction(press(spec))).toBe(action);
  });

  it('only the key going down acts; its release and repeats of keypress do not', () => {
    expect(keyAction(press('Ctrl+Shift+C', 'keyup'))).toBeNull();
    expect(keyAction(press('Ctrl+Shift+C', 'keypress'))).toBeNull();
  });

  it('a layout that reports another letter still finds the physical key', () => {
    expect(keyAction({ ...press('Ctrl+Shift+C'), key: 'С' })).toBe('copy');
  });
});

describe('neighbourTab', () => {
  const ids = ['a', 'b', 'c'];
  it.each([
    ['a', 1, 'b'],
    ['c', 1, 'a'],
    ['a', -1, 'c'],
    ['b', -1, 'a'],
    ['gone', 1, 'a'],
  ] as const)('from %s by %i is %s', (from, delta, to) => {
    expect(neighbourTab(ids, from, delta)).toBe(to);
  });
  it('no tabs, no neighbour', () => expect(neighbourTab([], 'a', 1)).toBeNull());
});
