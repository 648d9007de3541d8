// What a tab's terminal lends the behaviours built on it (the clipboard and its menu, the search
// bar, file transfers; ./contrib), in the way the integrated terminal of VS Code has its
// contributions: the terminal keeps the instance and its output stream, and each contribution is
// activated with this context and disposed with the terminal.
import type { Disposable, DisposableStore } from '../lifecycle';
import type { KeyValueStorage } from '../storage';
import type { TerminalTab } from '../workspace/model';
import { hiddenDownloadCard, type DownloadCardState } from './downloads';
import type { MarkerProtocol } from './markers';
import { closedBrowser, type BrowserState } from './remoteBrowser';
import { closedMenu, type TerminalMenuState } from './terminalMenu';
import { hiddenUploadCard, type UploadCardState } from './uploads';
import type { TerminalWidget } from './widget';

/** Notices and boxes of the component kit, given by whoever builds terminals for the page. */
export interface TerminalUi {
  warn(message: string): void;
  error(message: string): void;
  success(message: string): void;
  confirm(title: string, message: string, ok: string, cancel: string): Promise<boolean>;
  prompt(
    title: string,
    message: string,
    initial: string,
    ok: string,
    cancel: string,
    check: (value: string) => true | string,
  ): Promise<string | null>;
}

/** The search bar over the terminal. */
export interface SearchBarState {
  open: boolean;
  term: string;
  caseSensitive: boolean;
  /** The selected match (0-based), -1 when none; and how many there are. */
  index: number;
  count: number;
  /** Changes each time the bar is asked for: it takes the focus then. */
  focusRequest: number;
}

export function closedSearch(): SearchBarState {
  return { open: false, term: '', caseSensitive: false, index: -1, count: 0, focusRequest: 0 };
}

/** What the panes render over the widget; reactive. */
export interface TerminalCards {
  dragOver: boolean;
  upload: UploadCardState;
  download: DownloadCardState;
  browser: BrowserState;
  search: SearchBarState;
  menu: TerminalMenuState;
}

/** Every card hidden, every box closed: a new terminal's. */
export function closedCards(): TerminalCards {
  return {
    dragOver: false,
    upload: hiddenUploadCard(),
    download: hiddenDownloadCard(),
    browser: closedBrowser(),
    search: closedSearch(),
    menu: closedMenu(),
  };
}

export interface TerminalContext {
  /** The workspace's reactive record of the tab: session, status and server are read from it. */
  readonly tab: TerminalTab;
  readonly remote: boolean;
  readonly widget: TerminalWidget;
  readonly ui: TerminalUi;
  readonly storage: KeyValueStorage;
  readonly cards: TerminalCards;
  /** Commands typed into the remote shell with their replies hidden in its output. */
  readonly markers: MarkerProtocol;
  /** Writes a line of the terminal's own, in order with the output around it. */
  line(text: string): void;
  /**
   * Whether a command may be typed now: the shell stands at its prompt, or one of our commands
   * has just finished and its prompt comes within a moment.
   */
  mayType(): boolean | Promise<boolean>;
  /** Gives the widget the keyboard, while a pane shows it. */
  focus(): void;
}

export interface TerminalContribution extends Disposable {
  /** Called once, when the terminal is built, before any output arrives. */
  activate(ctx: TerminalContext): void;
  /** The terminal follows session `id` now; `session` is disposed when it follows another. */
  sessionChanged?(id: string, session: DisposableStore): void;
  /** A session the terminal had not followed before begins on its screen. */
  sessionAnnounced?(): void;
  /** The pane that showed the terminal let go of it. */
  detached?(): void;
}
