// What a tab's terminal needs of its terminal emulator widget. The real one is xterm.js
// (./xtermWidget); the unit tests use a fake that records what it was asked to do.

import type { Disposable } from '../lifecycle';
import type { ScreenModes } from './promptGate';

export type { Disposable } from '../lifecycle';

export interface TerminalWidget {
  readonly cols: number;
  readonly rows: number;
  /** The screen modes as of the last parsed write (see ./promptGate). */
  readonly modes: ScreenModes;
  /** Parses `text`; `parsed` runs once it has been parsed (never after `dispose`). */
  write(text: string, parsed: () => void): void;
  /** The cursor's column as of the last parsed write: 0 at the start of a row. */
  cursorColumn(): number;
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
  /**
   * Takes key presses first: `handler` answers false for a key the page has taken (xterm then
   * sends nothing for it). One handler; a later call replaces it.
   */
  onKey(handler: (ev: KeyboardEvent) => boolean): void;
  /** The selected text; empty when nothing is selected. */
  selection(): string;
  onSelectionChange(handler: () => void): Disposable;
  selectAll(): void;
  /** Clears the screen and the scrollback, keeping the cursor's line. */
  clear(): void;
  /** The browser's own paste event reached the widget (it pastes that itself). */
  onNativePaste(handler: () => void): Disposable;
  /** Pastes `text` as typed input, in bracketed paste when the program asked for it. */
  paste(text: string): void;
  /** Finds the next (or previous) match of `term` and highlights every match; see SearchResult. */
  find(term: string, options: FindOptions): boolean;
  clearSearch(): void;
  onSearchResults(handler: (r: SearchResult) => void): Disposable;
  /** Draws every row again (a web view may leave a resized canvas blank until the next output). */
  refresh(): void;
  setFont(fontSize: number, lineHeight: number): void;
  focus(): void;
  dispose(): void;
}

export interface FindOptions {
  caseSensitive: boolean;
  backwards: boolean;
}

/** Which match is selected (0-based; -1 when none) of how many there are. */
export interface SearchResult {
  index: number;
  count: number;
}

/**
 * Font size and line height of a remote or a local tab. A line height of exactly 1 makes rows one
 * pixel shorter than the default monospace font (DejaVu Sans Mono) at sizes 10, 14, 19 and 23, and
 * the row clips the glyphs' lowest pixel: underscores vanish. 1.1 leaves every glyph whole from 10
 * to 29.
 */
export const REMOTE_LINE_HEIGHT = 1.1;

export function fontOptions(remote: boolean, size: number): { fontSize: number; lineHeight: number } {
  return remote
    ? { fontSize: size, lineHeight: REMOTE_LINE_HEIGHT }
    : { fontSize: Math.max(15, size + 1), lineHeight: 1.16 };
}

/**
 * The size the backend gives a new session's pseudo-terminal. A widget that has never been shown
 * starts with it, so a tab that starts hidden lays out its output the way the remote side wrote it.
 */
export const INITIAL_COLS = 120;
export const INITIAL_ROWS = 40;
