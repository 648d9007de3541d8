// Test doubles for a tab's terminal: a widget that records what it was asked to do and keeps
// what was written as its "screen", and animation frames that come when a test says so. Not
// part of the page bundle.
import type { FrameScheduler } from './outputWriter';
import type { ScreenModes } from './promptGate';
import type { Disposable, FindOptions, SearchResult, TerminalWidget } from './widget';

export class FakeWidget implements TerminalWidget {
  cols = 120;
  rows = 40;
  modes: ScreenModes = { alternateScreen: false, bracketedPaste: false, bracketedPasteSeen: false };
  /** Everything parsed so far, as one text. */
  screen = '';
  host: unknown = null;
  attachCount = 0;
  focused = 0;
  font = { fontSize: 0, lineHeight: 0 };
  disposed = false;
  /** Size `fit` takes while attached. */
  fitted = { cols: 100, rows: 30 };
  private dataHandlers = new Set<(text: string) => void>();

  write(text: string, parsed: () => void): void {
    if (this.disposed) return;
    this.screen += text;
    parsed();
  }

  /** What follows the last line break, escape sequences left out. */
  cursorColumn(): number {
    const row = this.screen.split(/[\r\n]/).at(-1) ?? '';
    // eslint-disable-next-line no-control-regex
    return row.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').length;
  }

  onData(handler: (text: string) => void): Disposable {
    this.dataHandlers.add(handler);
    return { dispose: () => this.dataHandlers.delete(handler) };
  }

  /** The user types `text`. */
  type(text: string): void {
    for (const h of [...this.dataHandlers]) h(text);
  }

  get listeners(): number {
    return this.dataHandlers.size;
  }

  attachTo(host: HTMLElement): void {
    this.host = host;
    this.attachCount++;
  }

  detach(): void {
    this.host = null;
  }

  fit(): void {
    if (this.host === null) return;
    this.cols = this.fitted.cols;
    this.rows = this.fitted.rows;
  }

  refreshed = 0;
  keyHandler: ((ev: KeyboardEvent) => boolean) | null = null;
  selected = '';
  pasted: string[] = [];
  cleared = 0;
  searches: { term: string; options: FindOptions }[] = [];
  searchCleared = 0;
  private selectionHandlers = new Set<() => void>();
  private resultHandlers = new Set<(r: SearchResult) => void>();

  onKey(handler: (ev: KeyboardEvent) => boolean): void {
    this.keyHandler = handler;
  }

  /** A key goes down; answers whether the widget would have handled it itself. */
  key(ev: Partial<KeyboardEvent>): boolean {
    const full = { type: 'keydown', key: '', code: '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, preventDefault() {}, ...ev };
    return this.keyHandler ? this.keyHandler(full as KeyboardEvent) : true;
  }

  selection(): string {
    return this.selected;
  }

  /** The user selects `text`. */
  select(text: string): void {
    this.selected = text;
    for (const h of [...this.selectionHandlers]) h();
  }

  onSelectionChange(handler: () => void): Disposable {
    this.selectionHandlers.add(handler);
    return { dispose: () => this.selectionHandlers.delete(handler) };
  }

  selectAll(): void {
    this.select(this.screen);
  }

  clear(): void {
    this.cleared++;
  }

  private nativePasteHandlers = new Set<() => void>();

  onNativePaste(handler: () => void): Disposable {
    this.nativePasteHandlers.add(handler);
    return { dispose: () => this.nativePasteHandlers.delete(handler) };
  }

  /** The browser pastes `text` by itself (as Chromium does for Ctrl+Shift+V). */
  nativePaste(text: string): void {
    for (const h of [...this.nativePasteHandlers]) h();
    this.paste(text);
  }

  paste(text: string): void {
    this.pasted.push(text);
    this.type(text);
  }

  find(term: string, options: FindOptions): boolean {
    this.searches.push({ term, options });
    const count = term ? this.screen.split(term).length - 1 : 0;
    for (const h of [...this.resultHandlers]) h({ index: count > 0 ? 0 : -1, count });
    return count > 0;
  }

  clearSearch(): void {
    this.searchCleared++;
  }

  onSearchResults(handler: (r: SearchResult) => void): Disposable {
    this.resultHandlers.add(handler);
    return { dispose: () => this.resultHandlers.delete(handler) };
  }

  refresh(): void {
    this.refreshed++;
  }

  setFont(fontSize: number, lineHeight: number): void {
    this.font = { fontSize, lineHeight };
  }

  focus(): void {
    this.focused++;
  }

  dispose(): void {
    this.disposed = true;
    this.host = null;
  }
}

export class ManualFrames implements FrameScheduler {
  time = 0;
  private pending: (() => void)[] = [];

  now(): number {
    return this.time;
  }

  nextFrame(fn: () => void): () => void {
    this.pending.push(fn);
    return () => {
      this.pending = this.pending.filter((f) => f !== fn);
    };
  }

  get waiting(): number {
    return this.pending.length;
  }

  frame(ms = 16): void {
    this.time += ms;
    const due = this.pending;
    this.pending = [];
    for (const fn of due) fn();
  }
}
