import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { shellQuote } from './shellQuote';

// Each case is handed to a real POSIX shell, which must see exactly the original text as one word.
const cases: [string, string][] = [
  ['plain', 'report.txt'],
  ['spaces', 'my file  name.txt'],
  ['single quotes', "a b'c.txt"],
  ['only a quote', "'"],
  ['command substitution', '$(touch /tmp/pwned)'],
  ['backticks', '`id`'],
  ['variables and globs', '$HOME/*.txt ~ ${x}'],
  ['newline', 'line1\nline2'],
  ['leading dashes', '--help -rf'],
  ['semicolon and pipe', 'a; rm -rf / | cat &'],
  ['double quotes and backslashes', 'say "hi" \\n \\'],
  ['empty', ''],
  ['unicode', '文件 名.txt'],
];

function shellEcho(word: string): string {
  return execFileSync('sh', ['-c', `printf '%s' ${word}`], { encoding: 'utf8' });
}

describe('shellQuote', () => {
  it.each(cases)('keeps %s literal through a shell', (_name, text) => {
    expect(shellEcho(shellQuote(text))).toBe(text);
  });

  it('writes a single quote as close, double-quoted quote, reopen', () => {
    expect(shellQuote("a b'c.txt")).toBe(`'a b'"'"'c.txt'`);
    expect(shellQuote('$(x) `y`')).toBe("'$(x) `y`'");
  });

  // Characters that the terminal or the line editor would act on before the shell saw them.
  it.each([
    ['Ctrl+U erases the line', 'x\x15rm -rf ~\r', '\\025'],
    ['Ctrl+C interrupts', 'a\x03b', '\\003'],
    ['Tab completes', 'a\tb', '\\011'],
    ['ESC starts a key sequence', 'a\x1b[Ab', '\\033'],
    ['DEL erases', 'a\x7fb', '\\177'],
    ['carriage return is Enter', 'a\rb', '\\015'],
  ])('never types %s raw', (_name, text, octal) => {
    const quoted = shellQuote(text);
    // eslint-disable-next-line no-control-regex
    expect(quoted).not.toMatch(/[\x00-\x09\x0b-\x1f\x7f]/);
    expect(quoted).toContain(`printf '${octal}'`);
    expect(shellEcho(quoted)).toBe(text);
  });
});
