// Quoting for text that is typed into the user's remote shell.
//
// The text travels through a terminal before any shell sees it, so quoting alone is not enough:
// inside single quotes the shell takes every character literally, but the terminal's line
// discipline and the shell's line editor act on control characters first (Ctrl+C interrupts,
// Ctrl+U erases the line typed so far, Tab completes, ESC starts a key sequence, DEL erases).
// A file name holding such a character could rewrite the command line before it runs. Those
// characters are therefore never typed raw: each one is produced by printf inside the command
// ("\ooo" octal escapes are POSIX, unlike $'...'). A line feed stays literal: inside an open
// quote it only makes the shell ask for the rest of the line, and a command substitution would
// strip it.

/** The characters that a terminal or line editor acts on when typed. */
// eslint-disable-next-line no-control-regex
const TYPED_CONTROL = /[\x00-\x09\x0b-\x1f\x7f]/g;

function printfOctal(ch: string): string {
  const code = ch.charCodeAt(0).toString(8).padStart(3, '0');
  return `'"$(printf '\\${code}')"'`;
}

/**
 * `text` as one shell word whose value is exactly `text`: wrapped in single quotes, each single
 * quote written as '"'"' (close the quoting, a quote inside double quotes, open it again).
 */
export function shellQuote(text: string): string {
  const body = text.replace(/'/g, `'"'"'`).replace(TYPED_CONTROL, printfOctal);
  return `'${body}'`;
}
