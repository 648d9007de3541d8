// The terminal widget of the page: xterm.js with the fit addon, and the WebGL renderer while the
// widget is shown.
import { Terminal, type ITerminalInitOnlyOptions, type ITerminalOptions } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import '@xterm/xterm/css/xterm.css';
import type { ScreenModes } from './promptGate';
import { INITIAL_COLS, INITIAL_ROWS, fontOptions, type Disposable, type TerminalWidget } from './widget';

function widgetOptions(remote: boolean, fontSize: number): ITerminalOptions & ITerminalInitOnlyOptions {
  return {
    ...fontOptions(remote, fontSize),
    cols: INITIAL_COLS,
    rows: INITIAL_ROWS,
    cursorBlink: true,
    scrollback: 5000,
    convertEol: true,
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

class XtermWidget implements TerminalWidget {
  private readonly term: Terminal;
  private readonly fitter = new FitAddon();
  private readonly element: HTMLDivElement;
  private webgl: WebglAddon | null = null;
  private opened = false;
  private shown = false;
  private bracketedPasteSeen = false;

  constructor(remote: boolean, fontSize: number) {
    this.term = new Terminal(widgetOptions(remote, fontSize));
    this.term.loadAddon(this.fitter);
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

  setFont(fontSize: number, lineHeight: number): void {
    if (this.term.options.fontSize !== fontSize) this.term.options.fontSize = fontSize;
    if (this.term.options.lineHeight !== lineHeight) this.term.options.lineHeight = lineHeight;
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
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
    } catch {
      // No WebGL2 in this web view: the default renderer stays.
      this.webgl = null;
    }
  }

  private detachWebgl(): void {
    const addon = this.webgl;
    this.webgl = null;
    addon?.dispose();
  }
}

export function createXtermWidget(remote: boolean, fontSize: number): TerminalWidget {
  return new XtermWidget(remote, fontSize);
}
