import { describe, expect, it } from 'vitest';
import { ReceivedOutput } from './receivedOutput';

type Step = [sessionId: string, data: string, position?: number] | { forget: string };

const HIGH = '\ud83d';
const LOW = '\ude00';

describe('ReceivedOutput', () => {
  it.each<[string, Step[], [string, number][]]>([
    ['takes output that is all new whole', [['S', 'abc', 0], ['S', 'de', 3]], [['abc', 0], ['de', 0]]],
    [
      'skips the part of a resent event the page had, taking the rest',
      [['S', 'abc', 0], ['S', 'def', 3], ['S', 'defgh', 3], ['S', 'ij', 8]],
      [['abc', 0], ['def', 0], ['gh', 3], ['ij', 0]],
    ],
    [
      'skips a resent event the page had whole, and goes on after it',
      [['S', 'abc', 0], ['S', 'def', 3], ['S', 'def', 3], ['S', 'bc', 1], ['S', 'g', 6]],
      [['abc', 0], ['def', 0], ['', 3], ['', 2], ['g', 0]],
    ],
    [
      'takes output after a gap whole, and counts from its end on',
      [['S', 'abc', 0], ['S', 'xyz', 10], ['S', 'yz!', 11]],
      [['abc', 0], ['xyz', 0], ['!', 2]],
    ],
    [
      'a session first heard of after it began has nothing to skip',
      [['S', 'xyz', 40], ['S', 'xyz', 40]],
      [['xyz', 0], ['', 3]],
    ],
    [
      'takes output without a position whole, and places later output after it',
      [['S', 'abc'], ['S', 'abc'], ['S', 'abcdef', 3]],
      [['abc', 0], ['abc', 0], ['def', 3]],
    ],
    [
      'never starts the rest with the second half of a character the page had the first half of',
      [['S', `a${HIGH}`, 0], ['S', `${HIGH}${LOW}b`, 1]],
      [[`a${HIGH}`, 0], ['b', 2]],
    ],
    [
      'keeps a character that follows a whole one the page had',
      [['S', `${HIGH}${LOW}`, 0], ['S', `${HIGH}${LOW}${HIGH}${LOW}`, 0]],
      [[`${HIGH}${LOW}`, 0], [`${HIGH}${LOW}`, 2]],
    ],
    [
      'keeps each session apart',
      [['S', 'abc', 0], ['T', 'abc', 0], ['T', 'cd', 2], ['S', 'cd', 2]],
      [['abc', 0], ['abc', 0], ['d', 1], ['d', 1]],
    ],
    [
      'forgets a session it no longer follows',
      [['S', 'abc', 0], ['T', 'xy', 0], { forget: 'S' }, ['S', 'abc', 0], ['T', 'xy', 0]],
      [['abc', 0], ['xy', 0], ['abc', 0], ['', 2]],
    ],
  ])('%s', (_name, steps, expected) => {
    const received = new ReceivedOutput();
    const taken: [string, number][] = [];
    for (const step of steps) {
      if (Array.isArray(step)) {
        const { fresh, skipped } = received.take(...step);
        taken.push([fresh, skipped]);
      } else {
        received.forget(step.forget);
      }
    }
    expect(taken).toEqual(expected);
  });
});
