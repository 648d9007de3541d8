// The terminal widget of the page: xterm.js with the fit addon, and the WebGL renderer while the
// widget is shown.
import { Terminal, type ITerminalInitOnlyOptions, type ITerminalOptions } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebglAddon } from '@xterm/addon-webgl';
import '@xterm/xterm/css/xterm.css';
import { addDisposableListener } from '../lifecycle';
import type { ScreenModes } from './promptGate';
import {
  INITIAL_COLS,
  INITIAL_ROWS,
  fontOptions,
  type Disposable,
  type FindOptions,
  type SearchResult,
  type TerminalWidget,
} from './widget';

function widgetOptions(remote: boolean, fontSize: number): ITerminalOptions & ITerminalInitOnlyOptions {
  return {
    ...fontOptions(remote, fontSize),
    cols: INITIAL_COLS,
    rows: INITIAL_ROWS,
    cursorBlink: true,
    scrollback: 5000,
    convertEol: true,
    // The search add-on highlights every match with decorations, still a proposed API.
    allowProposedApi: true,
    theme: {
      background: '#020617',
      foreground: '#f8fafc',
      cursor: '#f8fafc',
      selectionBackground: 'rgba(148, 163, 184, 0.28)',
      scrollbarSliderBackground: 'transparent',
      scrollbarSliderHoverBackground: 'transparent',
      scrollbarSliderActiveBackground: 'transparent',
    },
  };
}

// How long the WebGL canvas must have drawn nothing before it draws once more (see settle()).
const SETTLE_MS = 100;

class XtermWidget implements TerminalWidget {
  private readonly term: Terminal;
  private readonly fitter = new FitAddon();
  private readonly searcher = new SearchAddon();
  private readonly element: HTMLDivElement;
  private webgl: WebglAddon | null = null;
  private rendered: Disposable | null = null;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  private settling = false;
  private opened = false;
  private disposed = false;
  private shown = false;
  private bracketedPasteSeen = false;
  private lastCaseSensitive = false;

  constructor(remote: boolean, fontSize: number) {
    this.term = new Terminal(widgetOptions(remote, fontSize));
    this.term.loadAddon(this.fitter);
    this.term.loadAddon(this.searcher);
    // Watches the shell turn bracketed paste on (DECSET 2004) and lets the default handler run.
    this.term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, (params) => {
      if (params.some((p) => p === 2004)) this.bracketedPasteSeen = true;
      return false;
    });
    this.element = document.createElement('div');
    this.element.className = 'tab-terminal';
    this.element.style.width = '100%';
    this.element.style.height = '100%';
  }

  get cols(): number {
    return this.term.cols;
  }

  get rows(): number {
    return this.term.rows;
  }

  get modes(): ScreenModes {
    return {
      alternateScreen: this.term.buffer.active.type === 'alternate',
      bracketedPaste: this.term.modes.bracketedPasteMode,
      bracketedPasteSeen: this.bracketedPasteSeen,
    };
  }

  write(text: string, parsed: () => void): void {
    this.term.write(text, parsed);
  }

  cursorColumn(): number {
    return this.term.buffer.active.cursorX;
  }

  onData(handler: (text: string) => void): Disposable {
    return this.term.onData(handler);
  }

  attachTo(host: HTMLElement): void {
    host.appendChild(this.element);
    this.shown = true;
    // Opened once, when its element is first in the page, so the first measure of the font sees
    // real glyphs. Writes before that went into the buffer and show now.
    if (!this.opened) {
      this.term.open(this.element);
      this.opened = true;
    }
    this.attachWebgl();
  }

  detach(): void {
    this.shown = false;
    this.detachWebgl();
    this.element.remove();
  }

  fit(): void {
    if (!this.shown) return;
    // The fit addon leaves the size alone when the host has none (a pane being laid out).
    const dims = this.fitter.proposeDimensions();
    if (dims && dims.cols >= 2 && dims.rows >= 1) this.fitter.fit();
  }

  onKey(handler: (ev: KeyboardEvent) => boolean): void {
    this.term.attachCustomKeyEventHandler(handler);
  }

  selection(): string {
    return this.term.getSelection();
  }

  onSelectionChange(handler: () => void): Disposable {
    return this.term.onSelectionChange(handler);
  }

  selectAll(): void {
    this.term.selectAll();
  }

  clear(): void {
    this.term.clear();
  }

  onNativePaste(handler: () => void): Disposable {
    // Capture: seen before the widget's own handler takes the event.
    return addDisposableListener(this.element, 'paste', () => handler(), true);
  }

  paste(text: string): void {
    this.term.paste(text);
  }

  find(term: string, options: FindOptions): boolean {
    // addon-search 0.16 stores the new options before it compares them with the last ones, so a
    // change of case alone never highlights again; forgetting the last term makes it. Drop this
    // once the add-on compares first.
    if (options.caseSensitive !== this.lastCaseSensitive) this.searcher.clearDecorations();
    this.lastCaseSensitive = options.caseSensitive;
    const search = {
      caseSensitive: options.caseSensitive,
      decorations: {
        matchBackground: '#854d0e',
        matchOverviewRuler: '#facc15',
        activeMatchBackground: '#f59e0b',
        activeMatchBorder: '#fde68a',
        activeMatchColorOverviewRuler: '#f59e0b',
      },
    };
    return options.backwards ? this.searcher.findPrevious(term, search) : this.searcher.findNext(term, search);
  }

  clearSearch(): void {
    this.searcher.clearDecorations();
  }

  onSearchResults(handler: (r: SearchResult) => void): Disposable {
    return this.searcher.onDidChangeResults((e) => handler({ index: e.resultIndex, count: e.resultCount }));
  }

  refresh(): void {
    if (!this.shown || !this.opened) return;
    this.term.refresh(0, this.term.rows - 1);
    // A WebGL canvas is cleared when its size changes, which may come after this call; the desktop
    // web view then showed a black pane until the next output. Drawn again in the next frame.
    requestAnimationFrame(() => {
      if (this.shown && this.opened && !this.disposed) this.term.refresh(0, this.term.rows - 1);
    });
  }

  setFont(fontSize: number, lineHeight: number): void {
    if (this.term.options.fontSize !== fontSize) this.term.options.fontSize = fontSize;
    if (this.term.options.lineHeight !== lineHeight) this.term.options.lineHeight = lineHeight;
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    this.disposed = true;
    this.detachWebgl();
    this.element.remove();
    this.term.dispose();
  }

  // Browsers keep only a few WebGL contexts alive, so a hidden widget gives its context back.
  // Under automation the DOM renderer stays, because tests read the rows' text from the DOM.
  private attachWebgl(): void {
    if (this.webgl || !this.opened || navigator.webdriver) return;
    try {
      const addon = new WebglAddon();
      addon.onContextLoss(() => this.detachWebgl());
      this.term.loadAddon(addon);
      this.webgl = addon;
      this.rendered = this.term.onRender(() => this.settleLater());
    } catch {
      // No WebGL2 in this web view: the default renderer stays.
      this.webgl = null;
    }
  }

  private detachWebgl(): void {
    const addon = this.webgl;
    this.webgl = null;
    this.rendered?.dispose();
    this.rendered = null;
    clearTimeout(this.settleTimer);
    addon?.dispose();
  }

  // The desktop web view (WebKitGTK) at times keeps showing the frame before a WebGL canvas's last
  // one, seen after a pane was put up again: the last lines of output stayed off the screen, though
  // the widget had drawn them, until something else drew. Any later frame shows them (the WebGL
  // renderer draws the whole screen each time), so once the drawing has settled one more is drawn.
  private settleLater(): void {
    if (this.settling) return;
    clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => this.settle(), SETTLE_MS);
  }

  private settle(): void {
    if (!this.webgl || !this.shown || this.disposed) return;
    // The frame asked for here renders before this callback's own frame request; the render it
    // brings is not one to settle after.
    this.settling = true;
    const row = this.term.buffer.active.cursorY;
    this.term.refresh(row, row);
    requestAnimationFrame(() => {
      this.settling = false;
    });
  }
}

export function createXtermWidget(remote: boolean, fontSize: number): TerminalWidget {
  return new XtermWidget(remote, fontSize);
}
