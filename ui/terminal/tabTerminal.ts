// One tab's terminal: the widget with its screen and scrollback, the session's event
// subscriptions, the output writer and its acknowledgements, keystrokes, the marker protocol, and
// the state of the upload and download cards and the remote browser. It lives exactly as long as
// its tab (the workspace creates and disposes it); a pane only shows it, by attaching the widget's
// element, and a tab without a pane keeps writing and acknowledging its session's output, so what
// it printed while hidden is on its screen when it is shown again.
import { takeDrop } from '../api/browserDrop';
import { reactive, watch } from 'vue';
import { DisposableStore } from '../lifecycle';
import {
  ackOutput,
  currentConnection,
  errorText,
  expandUploadSources,
  onSessionDownloadProgress,
  onSessionOutput,
  onSessionStatus,
  onSessionUploadProgress,
  pickDownloadTargetDir,
  pickUploadFiles,
  sshCancelTransfer,
  sshDownloadArchive,
  sshListRemoteDir,
  sshUploadFile,
  terminalResize,
  terminalSend,
  type OutputEvent,
} from '../api';
import { STORAGE_KEYS, type KeyValueStorage } from '../storage';
import type { TerminalClipboard } from './clipboard';
import type { TerminalTab } from '../workspace/model';
import { applyDownloadProgress, hiddenDownloadCard, runDownload, type DownloadCardState } from './downloads';
import { dropAction, type FileDropEvent, type FrameRect } from './fileDrop';
import { InputBatcher, defaultBatcherHost } from './inputBatcher';
import { connectingToLine, reconnectingLine, serverLine, statusLines } from './lines';
import { MarkerProtocol, defaultMarkerHost } from './markers';
import { MARKER_TIMEOUT, type MoveReply, type PackReply } from './markerCommands';
import { OutputWriter, browserFrameScheduler, type FrameScheduler } from './outputWriter';
import type { TerminalParseProbe } from './parseProbe';
import { ReceivedOutput } from './receivedOutput';
import { atShellPrompt } from './promptGate';
import {
  closeBrowser,
  closedBrowser,
  listDir,
  openAt,
  typedPath,
  type BrowserDeps,
  type BrowserState,
} from './remoteBrowser';
import { SizeSync } from './sizeSync';
import { TransferCancel, cancelFromCard } from './transferCancel';
import { closedMenu, menuPosition, type MenuItem, type TerminalMenuState } from './terminalMenu';
import { isTabAction, keyAction, type TabKeyAction } from './terminalKeys';
import {
  NOT_CONNECTED,
  applyUploadProgress,
  hiddenUploadCard,
  runUploadBatch,
  uploadFromPicker,
  type UploadCardState,
} from './uploads';
import { fontOptions, type TerminalWidget } from './widget';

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

export interface TabTerminalDeps {
  widget: TerminalWidget;
  ui: TerminalUi;
  storage: KeyValueStorage;
  scheduler?: FrameScheduler;
  probe?: TerminalParseProbe;
  clipboard?: TerminalClipboard;
  /** The keys for the tab list (new, close, next, previous tab); the workspace acts on them. */
  tabKeys?: (action: TabKeyAction) => void;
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

function closedSearch(): SearchBarState {
  return { open: false, term: '', caseSensitive: false, index: -1, count: 0, focusRequest: 0 };
}

const noClipboard: TerminalClipboard = {
  writeText: () => Promise.reject(new Error('clipboard unavailable')),
  readText: () => Promise.reject(new Error('clipboard unavailable')),
};

/** How long a selection must rest before "选中即复制" copies it (a drag changes it each move). */
export const COPY_ON_SELECT_DELAY_MS = 120;
/** How long a paste key waits for the browser's own paste before reading the clipboard itself. */
export const NATIVE_PASTE_WAIT_MS = 40;

/** What the panes render over the widget; reactive. */
export interface TerminalCards {
  dragOver: boolean;
  upload: UploadCardState;
  download: DownloadCardState;
  browser: BrowserState;
  search: SearchBarState;
  menu: TerminalMenuState;
}

/**
 * How long after one of our commands replied its shell may take to show the prompt again (the
 * prompt's output can still be on its way or not yet parsed when the reply has been read).
 */
export const PROMPT_GRACE_MS = 3000;

export class TabTerminal {
  readonly tabId: string;
  readonly remote: boolean;
  readonly cards: TerminalCards;

  private readonly widget: TerminalWidget;
  private readonly ui: TerminalUi;
  private readonly storage: KeyValueStorage;
  private readonly clipboard: TerminalClipboard;
  private readonly tabKeys: ((action: TabKeyAction) => void) | null;
  private copyTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly writer: OutputWriter;
  private readonly markers: MarkerProtocol;
  private readonly input: InputBatcher;
  private readonly sizeSync: SizeSync;
  /** The subscriptions to the current session's events. */
  private readonly subscriptions = new DisposableStore();
  private readonly received = new ReceivedOutput();
  /** The session whose output `received` follows. */
  private outputSession: string | null = null;
  /** Undone in `dispose`, last first. */
  private readonly cleanups: (() => void)[] = [];
  private host: HTMLElement | null = null;
  private everShown = false;
  private announcedSession: string | null = null;
  private announcedAttempt = 0;
  private uploadTimer: ReturnType<typeof setTimeout> | null = null;
  private downloadTimer: ReturnType<typeof setTimeout> | null = null;
  /** The upload batches and downloads under way; their cards' 取消 buttons reach them. */
  private readonly uploadFlows = new Set<TransferCancel>();
  private readonly downloadFlows = new Set<TransferCancel>();
  private lastReplyAt = -Infinity;
  private readonly promptWaiters = new Set<() => void>();
  private disposed = false;

  /** `tab` is the workspace's reactive record: session, status and attempts are read from it. */
  constructor(
    private readonly tab: TerminalTab,
    deps: TabTerminalDeps,
  ) {
    this.tabId = tab.tabId;
    this.remote = tab.kind !== 'local';
    this.widget = deps.widget;
    this.ui = deps.ui;
    this.storage = deps.storage;
    this.clipboard = deps.clipboard ?? noClipboard;
    this.tabKeys = deps.tabKeys ?? null;
    this.cards = reactive({
      dragOver: false,
      upload: hiddenUploadCard(),
      download: hiddenDownloadCard(),
      browser: closedBrowser(),
      search: closedSearch(),
      menu: closedMenu(),
    }) as TerminalCards;

    const probe = deps.probe;
    const tabId = this.tabId;
    this.writer = new OutputWriter(
      (text, parsed) =>
        this.widget.write(text, () => {
          parsed();
          probe?.parsed(tabId, text);
          for (const check of [...this.promptWaiters]) check();
        }),
      ackOutput,
      deps.scheduler ?? browserFrameScheduler(),
      undefined,
      () => this.widget.cursorColumn(),
    );
    this.markers = new MarkerProtocol({
      ...defaultMarkerHost((text) => {
        const id = this.tab.sessionId;
        if (!id) return Promise.reject(new Error(NOT_CONNECTED));
        return terminalSend('ssh', id, text);
      }),
      // Every typed command passes here, and only here.
      mayType: () => this.mayType(),
      replied: () => {
        this.lastReplyAt = Date.now();
      },
    });
    this.input = new InputBatcher(
      defaultBatcherHost((text) => {
        const id = this.tab.sessionId;
        if (id) terminalSend(this.tab.kind, id, text).catch(() => {});
      }),
    );
    this.sizeSync = new SizeSync(this.widget, (id, cols, rows) => {
      terminalResize(this.tab.kind, id, cols, rows).catch(() => {});
    });

    if (this.remote) this.writer.line(serverLine(tab.server.name));
    const typing = this.widget.onData((text) => {
      // Keys typed while the session is not up would land in whatever comes next.
      if (this.tab.status !== 'connected') return;
      this.input.push(text);
    });
    this.cleanups.push(() => typing.dispose());
    this.widget.onKey((ev) => this.onKey(ev));
    const selecting = this.widget.onSelectionChange(() => this.selectionChanged());
    this.cleanups.push(() => selecting.dispose());
    const results = this.widget.onSearchResults((r) => {
      this.cards.search.index = r.index;
      this.cards.search.count = r.count;
    });
    this.cleanups.push(() => results.dispose());
    this.cleanups.push(
      watch(
        () => this.tab.sessionId,
        (id) => this.renewSubscriptions(id),
        { immediate: true },
      ),
    );
    this.cleanups.push(
      watch(
        () => [this.tab.status, this.tab.reconnectAttempts] as const,
        ([status, attempts]) => this.statusChanged(status, attempts),
      ),
    );
  }

  get attached(): boolean {
    return this.host !== null;
  }

  // ---- Panes

  /** Shows the terminal in `host` (a pane's container). */
  attach(host: HTMLElement, fontSize: number): void {
    if (this.disposed) return;
    this.host = host;
    this.everShown = true;
    this.widget.attachTo(host);
    this.setFontSize(fontSize);
    // What arrived since the last frame goes on screen with the first paint.
    this.writer.flush();
    this.propagateSize();
  }

  /** Takes the terminal out of `host`; nothing happens if another pane has taken it since. */
  detach(host: HTMLElement): void {
    if (this.disposed || this.host !== host) return;
    this.host = null;
    this.cards.dragOver = false;
    this.widget.detach();
  }

  setFontSize(size: number): void {
    if (this.disposed) return;
    const { fontSize, lineHeight } = fontOptions(this.remote, size);
    this.widget.setFont(fontSize, lineHeight);
    this.propagateSize();
  }

  /** Fits the widget to its pane and tells the backend the size when it changed. */
  propagateSize(): void {
    // A widget never shown has the size a new session starts with: nothing to tell. One shown
    // before keeps its size while hidden, and a new session still learns it.
    if (this.disposed || !this.everShown) return;
    this.sizeSync.propagate(this.tab.sessionId);
  }

  /**
   * The pane changed size (the sidebar folded, the window resized): fit, and draw every row
   * again. The desktop web view left the panes black after such a change until the next output.
   */
  resized(): void {
    if (this.disposed || !this.host) return;
    this.propagateSize();
    this.widget.refresh();
  }

  focus(): void {
    if (!this.disposed && this.host) this.widget.focus();
  }

  // ---- Keys, clipboard and the right-click menu

  /** First look at every key press; false keeps it from the shell. */
  private onKey(ev: KeyboardEvent): boolean {
    const action = keyAction(ev);
    if (!action) return true;
    if (action === 'paste') {
      // Not cancelled: where the browser maps the key to a paste (Chromium does for both), the
      // widget takes that paste event itself, in bracketed paste when the program asked for it.
      // Where nothing came, the clipboard is read here instead.
      this.pasteUnlessNative();
      return false;
    }
    ev.preventDefault();
    if (action === 'copy') void this.copySelection();
    else if (action === 'search') this.openSearch();
    else if (isTabAction(action)) this.tabKeys?.(action);
    return false;
  }

  private pasteUnlessNative(): void {
    let native = false;
    const watch = this.widget.onNativePaste(() => {
      native = true;
    });
    setTimeout(() => {
      watch.dispose();
      if (!native) void this.pasteClipboard();
    }, NATIVE_PASTE_WAIT_MS);
  }

  /** Copies the selection; false when nothing was selected or the clipboard refused. */
  async copySelection(quiet = false): Promise<boolean> {
    const text = this.widget.selection();
    if (!text || this.disposed) return false;
    try {
      await this.clipboard.writeText(text);
      return true;
    } catch (e) {
      if (!quiet) this.ui.warn(`复制失败：${errorText(e)}`);
      return false;
    }
  }

  /** Pastes the clipboard as typed input (bracketed when the program asked for it). */
  async pasteClipboard(): Promise<void> {
    let text: string;
    try {
      text = await this.clipboard.readText();
    } catch (e) {
      this.ui.warn(`无法读取剪贴板：${errorText(e)}。请使用 Ctrl+Shift+V 或 Shift+Insert 粘贴`);
      return;
    }
    if (text && !this.disposed) this.widget.paste(text);
  }

  get copyOnSelect(): boolean {
    try {
      return this.storage.getItem(STORAGE_KEYS.copyOnSelect) === '1';
    } catch {
      return false;
    }
  }

  set copyOnSelect(on: boolean) {
    try {
      this.storage.setItem(STORAGE_KEYS.copyOnSelect, on ? '1' : '0');
    } catch {
      // A refused storage loses the preference, not the terminal.
    }
  }

  private selectionChanged(): void {
    if (this.disposed || !this.copyOnSelect) return;
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => {
      this.copyTimer = null;
      void this.copySelection(true);
    }, COPY_ON_SELECT_DELAY_MS);
  }

  openMenu(x: number, y: number, page: { width: number; height: number }): void {
    if (this.disposed) return;
    const at = menuPosition(x, y, page);
    Object.assign(this.cards.menu, {
      open: true,
      x: at.x,
      y: at.y,
      canCopy: this.widget.selection() !== '',
      copyOnSelect: this.copyOnSelect,
    });
  }

  closeMenu(): void {
    this.cards.menu.open = false;
  }

  async menuAction(item: MenuItem): Promise<void> {
    this.closeMenu();
    if (this.disposed) return;
    switch (item) {
      case 'copy':
        await this.copySelection();
        break;
      case 'paste':
        await this.pasteClipboard();
        break;
      case 'select-all':
        this.widget.selectAll();
        break;
      case 'clear':
        // The widget's screen only: nothing is typed into whatever runs.
        this.widget.clear();
        break;
      case 'copy-on-select':
        this.copyOnSelect = !this.copyOnSelect;
        break;
    }
    this.focus();
  }

  // ---- Search in the scrollback

  openSearch(): void {
    if (this.disposed) return;
    this.cards.search.open = true;
    this.cards.search.focusRequest++;
  }

  /** The next (or previous) match of the bar's text; every match is highlighted. */
  find(backwards = false): void {
    const search = this.cards.search;
    if (this.disposed) return;
    if (!search.term) {
      this.widget.clearSearch();
      search.index = -1;
      search.count = 0;
      return;
    }
    this.widget.find(search.term, { caseSensitive: search.caseSensitive, backwards });
  }

  closeSearch(): void {
    if (this.disposed) return;
    this.cards.search.open = false;
    this.widget.clearSearch();
    this.focus();
  }

  // ---- Session events

  private onOutput(ev: OutputEvent): void {
    // Events are handed over as they arrive, so this is the connection that carried this one.
    const connection = currentConnection();
    const data = typeof ev.data === 'string' ? ev.data : '';
    const { fresh, skipped } = this.received.take(ev.sessionId, data, ev.position);
    // Sent again after a reconnect and shown before: the new connection counted it all the same,
    // and nothing will write it.
    if (skipped > 0) ackOutput(ev.sessionId, skipped, connection);
    if (skipped > 0 && !fresh) return;
    // The backend counted the whole chunk, hidden replies included.
    this.writer.output(ev.sessionId, this.markers.filter(fresh), fresh.length, connection);
  }

  private renewSubscriptions(id: string | null): void {
    this.subscriptions.clear();
    if (this.outputSession !== null && this.outputSession !== id) {
      this.received.forget(this.outputSession);
    }
    this.outputSession = id;
    if (!id || this.disposed) return;
    this.subscriptions.add(onSessionOutput(id, (ev) => this.onOutput(ev)));
    this.subscriptions.add(onSessionStatus(id, (ev) => this.writer.line(statusLines(ev, this.remote))));
    this.subscriptions.add(
      onSessionUploadProgress(id, (ev) => {
        applyUploadProgress(this.cards.upload, ev);
        for (const flow of this.uploadFlows) flow.heard(ev.transferId, ev.status);
      }),
    );
    this.subscriptions.add(
      onSessionDownloadProgress(id, (ev) => {
        applyDownloadProgress(this.cards.download, ev);
        for (const flow of this.downloadFlows) flow.heard(ev.transferId, ev.status);
      }),
    );
    this.announceSession(id);
  }

  private announceSession(id: string): void {
    if (this.disposed || id === this.announcedSession) return;
    // The first session has no size sent to clear.
    if (this.announcedSession !== null) this.sizeSync.reset();
    this.announcedSession = id;
    this.hideUploadCard();
    this.hideDownloadCard();
    this.cards.dragOver = false;
    if (this.remote) {
      const { host, port, username } = this.tab.server;
      // A session that ended inside vim or less left its screen modes behind; the new shell
      // starts on the normal screen, and would otherwise never count as at its prompt.
      const reset = this.widget.modes.alternateScreen ? '\x1b[?1049l\x1b[?2004l' : '\x1b[?2004l';
      this.writer.line(reset + connectingToLine({ host, port, username }));
    }
    // Microtask: the pane may be attaching in this very step. A session that replaced this one
    // meanwhile is told its size by its own announcement.
    queueMicrotask(() => {
      if (this.tab.sessionId === id) this.propagateSize();
    });
  }

  private statusChanged(status: string, attempts: number): void {
    if (this.disposed) return;
    if (status === 'connected') {
      this.announcedAttempt = 0;
    } else if (status === 'reconnecting' && attempts > 0 && attempts !== this.announcedAttempt) {
      this.announcedAttempt = attempts;
      if (this.remote) this.writer.line(reconnectingLine(attempts));
    }
    if (status !== 'connected') this.cards.dragOver = false;
  }

  // ---- Typing at the prompt

  /** Whether the shell stands at its prompt: see ./promptGate. */
  atPrompt(): boolean {
    return atShellPrompt(this.widget.modes);
  }

  private mayType(): boolean | Promise<boolean> {
    if (this.disposed) return false;
    if (this.atPrompt()) return true;
    if (Date.now() - this.lastReplyAt > PROMPT_GRACE_MS) return false;
    // One of our commands has just finished: wait for its prompt, a little.
    return new Promise<boolean>((resolve) => {
      const done = (ok: boolean) => {
        clearTimeout(timer);
        this.promptWaiters.delete(check);
        resolve(ok);
      };
      const check = () => {
        if (this.disposed) done(false);
        else if (this.atPrompt()) done(true);
      };
      const timer = setTimeout(() => done(false), PROMPT_GRACE_MS);
      this.promptWaiters.add(check);
    });
  }

  // ---- Uploads

  canTransfer(): boolean {
    return this.remote && !!this.tab.sessionId && this.tab.status === 'connected';
  }

  private hideUploadCard(): void {
    if (this.uploadTimer) clearTimeout(this.uploadTimer);
    this.uploadTimer = null;
    this.cards.upload.visible = false;
  }

  async uploadLocalPaths(paths: readonly string[]): Promise<void> {
    const sessionId = this.tab.sessionId;
    if (!this.canTransfer() || !sessionId || this.disposed) return;
    // Nothing is uploaded that could not be moved in; and nothing is written over vim's screen.
    if (!(await this.mayType())) {
      this.ui.error(`上传失败：${MARKER_TIMEOUT.MOVE}`);
      return;
    }
    const cancel = new TransferCancel(async (id) => (await sshCancelTransfer(id)).found === true);
    this.uploadFlows.add(cancel);
    try {
      await this.runUploads(paths, sessionId, cancel);
    } finally {
      this.uploadFlows.delete(cancel);
    }
  }

  /** The 取消 button of the upload card. */
  cancelUpload(): void {
    cancelFromCard(this.cards.upload, this.uploadFlows);
  }

  private runUploads(paths: readonly string[], sessionId: string, cancel: TransferCancel) {
    return runUploadBatch(paths, {
      canTransfer: () => this.canTransfer(),
      expand: expandUploadSources,
      upload: (transferId, localPath, remoteName) =>
        sshUploadFile({ sessionId, transferId, localPath, remoteDir: '/tmp', remoteName }),
      move: (written, relative, size) => this.markers.moveIntoCwd(written, relative, size),
      runShell: (command) => this.markers.runRemoteShell(command),
      cancel,
      newId: () => crypto.randomUUID(),
      write: (text) => this.writer.line(text),
      card: this.cards.upload,
      hideDropHint: () => {
        this.cards.dragOver = false;
      },
      hideCardAfter: (ms) => {
        if (this.disposed) return;
        if (this.uploadTimer) clearTimeout(this.uploadTimer);
        this.uploadTimer = setTimeout(() => {
          this.uploadTimer = null;
          this.cards.upload.visible = false;
        }, ms);
      },
    });
  }

  startUploadFromPicker(): Promise<void> {
    return uploadFromPicker({
      canTransfer: () => this.canTransfer(),
      storage: this.storage,
      pick: pickUploadFiles,
      upload: (paths) => this.uploadLocalPaths(paths),
      warn: (message) => this.ui.warn(message),
      error: (message) => this.ui.error(message),
    });
  }

  /** One native file drop event of the window; `frame` is the pane's terminal frame, if shown. */
  handleFileDrop(ev: FileDropEvent, frame: FrameRect | null, devicePixelRatio: number): void {
    if (this.disposed) return;
    const action = dropAction(ev, this.canTransfer(), frame, devicePixelRatio);
    this.cards.dragOver = action === 'hint';
    if (action === 'upload') {
      const upload = takeDrop(ev, (paths) => this.uploadLocalPaths(paths));
      ev.onUpload?.(upload);
    }
  }

  // ---- Remote file browser and downloads

  private hideDownloadCard(): void {
    if (this.downloadTimer) clearTimeout(this.downloadTimer);
    this.downloadTimer = null;
    this.cards.download.visible = false;
  }

  browserDeps(): BrowserDeps {
    return {
      list: (dir) => {
        const id = this.tab.sessionId;
        if (!id) return Promise.reject(new Error(NOT_CONNECTED));
        return sshListRemoteDir(id, dir);
      },
      runShell: (command, limitMs) => this.markers.runRemoteShell(command, limitMs),
      confirm: (title, message, ok, cancel) => this.ui.confirm(title, message, ok, cancel),
      prompt: (title, message, initial, ok, cancel, check) =>
        this.ui.prompt(title, message, initial, ok, cancel, check),
      success: (message) => this.ui.success(message),
      error: (message) => this.ui.error(message),
    };
  }

  async startDownloadFromPrompt(): Promise<void> {
    if (!this.canTransfer()) {
      this.ui.warn(NOT_CONNECTED);
      return;
    }
    let cwd: string;
    try {
      cwd = await this.markers.probeRemoteCwd();
    } catch (e) {
      this.ui.error(`获取当前目录失败：${errorText(e)}`);
      return;
    }
    openAt(this.cards.browser, cwd);
    await listDir(this.cards.browser, this.browserDeps(), cwd);
  }

  /** "下一步" of the browser: downloads the typed path into a folder the user picks. */
  async downloadTypedPath(): Promise<void> {
    const cancel = new TransferCancel(async (id) => (await sshCancelTransfer(id)).found === true);
    this.downloadFlows.add(cancel);
    try {
      await this.runDownload(cancel);
    } finally {
      this.downloadFlows.delete(cancel);
    }
  }

  /** The 取消 button of the download card. */
  cancelDownload(): void {
    cancelFromCard(this.cards.download, this.downloadFlows);
  }

  private runDownload(cancel: TransferCancel) {
    const sessionId = this.tab.sessionId;
    const browser = this.cards.browser;
    return runDownload(typedPath(browser), {
      pickDir: pickDownloadTargetDir,
      pack: (source) => this.packRemoteSource(source),
      download: (transferId, remotePath, localDir, sourceName) => {
        if (!sessionId) return Promise.reject(new Error(NOT_CONNECTED));
        return sshDownloadArchive({ sessionId, transferId, remotePath, localDir, sourceName });
      },
      runShell: (command) => this.markers.runRemoteShell(command),
      cancel,
      newId: () => crypto.randomUUID(),
      write: (text) => this.writer.line(text),
      card: this.cards.download,
      hideCardAfter: (ms) => {
        if (this.disposed) return;
        if (this.downloadTimer) clearTimeout(this.downloadTimer);
        this.downloadTimer = setTimeout(() => {
          this.downloadTimer = null;
          this.cards.download.visible = false;
        }, ms);
      },
      closeBrowser: () => closeBrowser(browser),
      reopenBrowser: () => {
        browser.open = true;
      },
      setBrowserError: (text) => {
        browser.error = text;
      },
      error: (message) => this.ui.error(message),
    });
  }

  // ---- Marker operations

  probeRemoteCwd(): Promise<string> {
    return this.markers.probeRemoteCwd();
  }

  runRemoteShell(command: string, limitMs?: number): Promise<number> {
    return this.markers.runRemoteShell(command, limitMs);
  }

  moveIntoCwd(written: string, relative: string, size: number): Promise<MoveReply> {
    return this.markers.moveIntoCwd(written, relative, size);
  }

  packRemoteSource(source: string): Promise<PackReply> {
    return this.markers.packRemoteSource(source, this.tab.server.username);
  }

  // ---- End

  /** The tab is gone: subscriptions, timers, pending requests and the widget all end here. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.subscriptions.dispose();
    for (const check of [...this.promptWaiters]) check();
    for (const undo of this.cleanups.reverse()) undo();
    this.cleanups.length = 0;
    this.markers.dispose();
    this.input.drop();
    this.writer.dispose();
    this.hideUploadCard();
    this.hideDownloadCard();
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = null;
    this.cards.menu.open = false;
    this.cards.search.open = false;
    closeBrowser(this.cards.browser);
    this.cards.dragOver = false;
    this.host = null;
    this.widget.dispose();
  }
}
