// Keys a terminal takes for the page before the shell sees them. Everything not listed here goes
// to the shell as xterm.js encodes it: Ctrl+C stays ^C, Ctrl+W still erases a word.

export type KeyAction =
  | 'copy'
  | 'paste'
  | 'new-tab'
  | 'close-tab'
  | 'next-tab'
  | 'previous-tab'
  | 'search';

/** The parts of a keyboard event the map reads. */
export interface KeyPress {
  type: string;
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// Letters by their physical key as well, so that a layout other than US still finds them, and a
// key that reports its shifted letter ("C") counts as the letter.
function letter(k: KeyPress, l: string): boolean {
  return k.key.toLowerCase() === l || k.code === `Key${l.toUpperCase()}`;
}

/** The action of a key press, or null when the key belongs to the shell. */
export function keyAction(k: KeyPress): KeyAction | null {
  if (k.type !== 'keydown' || k.altKey || k.metaKey) return null;
  const ctrlShift = k.ctrlKey && k.shiftKey;
  if (ctrlShift && letter(k, 'c')) return 'copy';
  if (ctrlShift && letter(k, 'v')) return 'paste';
  if (ctrlShift && letter(k, 't')) return 'new-tab';
  if (ctrlShift && letter(k, 'w')) return 'close-tab';
  if (ctrlShift && letter(k, 'f')) return 'search';
  if (k.key === 'Insert' && k.ctrlKey && !k.shiftKey) return 'copy';
  if (k.key === 'Insert' && k.shiftKey && !k.ctrlKey) return 'paste';
  if (k.key === 'Tab' && k.ctrlKey) return k.shiftKey ? 'previous-tab' : 'next-tab';
  if (k.ctrlKey && !k.shiftKey && k.key === 'PageDown') return 'next-tab';
  if (k.ctrlKey && !k.shiftKey && k.key === 'PageUp') return 'previous-tab';
  return null;
}

/** The actions that concern the tab list rather than the terminal itself. */
export type TabKeyAction = Extract<KeyAction, 'new-tab' | 'close-tab' | 'next-tab' | 'previous-tab'>;

export function isTabAction(a: KeyAction): a is TabKeyAction {
  return a === 'new-tab' || a === 'close-tab' || a === 'next-tab' || a === 'previous-tab';
}

/** The tab `delta` places after (or before) `activeId` in `ids`, going round at the ends. */
export function neighbourTab(ids: readonly string[], activeId: string, delta: 1 | -1): string | null {
  if (ids.length === 0) return null;
  const at = ids.indexOf(activeId);
  if (at < 0) return ids[0] ?? null;
  return ids[(at + delta + ids.length) % ids.length] ?? null;
}
