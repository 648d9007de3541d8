// What a tab's terminal needs of its terminal emulator widget. The real one is xterm.js
// (./xtermWidget); the unit tests use a fake that records what it was asked to do.

import type { ScreenModes } from './promptGate';

export interface Disposable {
  dispose(): void;
}

export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  /** The screen modes as of the last parsed write (see ./promptGate). */
  readonly modes: ScreenModes;
  /** Parses `text`; `parsed` runs once it has been parsed (never after `dispose`). */
  write(text: string, parsed: () => void): void;
  /** Text the user typed or pasted. */
  onData(handler: (text: string) => void): Disposable;
  /**
   * Shows the widget in `host` (its own element moves there; the widget is opened into that
   * element the first time). The screen and scrollback are the same before and after.
   */
  attachTo(host: HTMLElement): void;
  /** Takes the widget's element out of the page; writing goes on. */
  detach(): void;
  /** Fits the widget to its host; does nothing while detached or while the host has no size. */
  fit(): void;
  setFont(fontSize: number, lineHeight: number): void;
  focus(): void;
  dispose(): void;
}

/** Font size and line height of a remote or a local tab. */
export function fontOptions(remote: boolean, size: number): { fontSize: number; lineHeight: number } {
  return remote ? { fontSize: size, lineHeight: 1 } : { fontSize: Math.max(15, size + 1), lineHeight: 1.16 };
}

/**
 * The size the backend gives a new session's pseudo-terminal. A widget that has never been shown
 * starts with it, so a tab that starts hidden lays out its output the way the remote side wrote it.
 */
export const INITIAL_COLS = 120;
export const INITIAL_ROWS = 40;
