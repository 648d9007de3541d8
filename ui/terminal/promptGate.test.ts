import { describe, expect, it } from 'vitest';
import { atShellPrompt } from './promptGate';

describe('atShellPrompt', () => {
  it.each([
    ['a shell that never used bracketed paste, normal screen', false, false, false, true],
    ['bash at its prompt (bracketed paste on)', false, true, true, true],
    ['bash running a command (bracketed paste off again)', false, false, true, false],
    ['vim or less on the alternate screen', true, false, false, false],
    ['a full-screen program that turned bracketed paste on', true, true, true, false],
    ['a full-screen program in a shell that never used it', true, false, true, false],
  ])('%s', (_what, alternateScreen, bracketedPaste, bracketedPasteSeen, expected) => {
    expect(atShellPrompt({ alternateScreen, bracketedPaste, bracketedPasteSeen })).toBe(expected);
  });
});
