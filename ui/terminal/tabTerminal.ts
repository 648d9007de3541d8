// One tab's terminal: the widget with its screen and scrollback, the session's output stream and
// its acknowledgements, keystrokes and the marker protocol. What is built on it (the clipboard and
// its menu, search, transfers) are contributions (./contribution, ./contrib). It lives exactly as
// long as its tab (the workspace creates and disposes it); a pane only shows it, by attaching the
// widget's element, and a tab without a pane keeps writing and acknowledging its session's
// output, so what it printed while hidden is on its screen when it is shown again.
import { reactive, watch } from 'vue';
import {
  ackOutput,
  currentConnection,
  onSessionOutput,
  terminalResize,
  terminalSend,
  type OutputEvent,
} from '../api';
import { DisposableStore, toDisposable } from '../lifecycle';
import type { KeyValueStorage } from '../storage';
import type { TerminalTab } from '../workspace/model';
import type { TerminalClipboard } from './clipboard';
import { ClipboardMenuContribution } from './contrib/clipboardMenu';
import { SearchContribution } from './contrib/search';
import { SessionLinesContribution } from './contrib/sessionLines';
import { TransfersContribution } from './contrib/transfers';
import {
  closedCards,
  type TerminalCards,
  type TerminalContext,
  type TerminalContribution,
  type TerminalUi,
} from './contribution';
import { InputBatcher, defaultBatcherHost } from './inputBatcher';
import { MarkerProtocol, defaultMarkerHost } from './markers';
import type { MoveReply, PackReply } from './markerCommands';
import { OutputWriter, browserFrameScheduler, type FrameScheduler } from './outputWriter';
import type { TerminalParseProbe } from './parseProbe';
import { PromptWait } from './promptWait';
import { ReceivedOutput } from './receivedOutput';
import { SizeSync } from './sizeSync';
import { isTabAction, keyAction, type TabKeyAction } from './terminalKeys';
import { NOT_CONNECTED } from './uploads';
import { fontOptions, type TerminalWidget } from './widget';

export type { SearchBarState, TerminalCards, TerminalUi } from './contribution';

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

export class TabTerminal {
  readonly tabId: string;
  readonly remote: boolean;
  /** What the panes render over the widget. */
  readonly cards: TerminalCards = reactive(closedCards()) as TerminalCards;
  readonly clipboard: ClipboardMenuContribution;
  readonly search = new SearchContribution();
  readonly transfers = new TransfersContribution();

  /** Everything the terminal set up, ended by `dispose` last first: the widget goes last. */
  private readonly store = new DisposableStore();
  /** The subscriptions to the events of the session the tab follows now. */
  private readonly session = new DisposableStore();
  private readonly widget: TerminalWidget;
  private readonly writer: OutputWriter;
  private readonly markers: MarkerProtocol;
  private readonly input: InputBatcher;
  private readonly sizeSync: SizeSync;
  private readonly contributions: TerminalContribution[];
  private readonly received = new ReceivedOutput();
  /** The session whose output `received` follows. */
  private outputSession: string | null = null;
  private host: HTMLElement | null = null;
  private everShown = false;
  private announcedSession: string | null = null;
  private readonly prompt = new PromptWait(() => this.widget.modes);

  /** `tab` is the workspace's reactive record: session, status and attempts are read from it. */
  constructor(
    private readonly tab: TerminalTab,
    deps: TabTerminalDeps,
  ) {
    this.tabId = tab.tabId;
    this.remote = tab.kind !== 'local';
    this.widget = deps.widget;
    const widget = this.store.add(this.widget);
    this.store.add(toDisposable(() => (this.host = null)));

    const { probe } = deps;
    const tabId = this.tabId;
    const prompt = this.prompt;
    this.writer = this.store.add(
      new OutputWriter(
        (text, parsed) =>
          widget.write(text, () => {
            parsed();
            probe?.parsed(tabId, text);
            prompt.parsed();
          }),
        ackOutput,
        deps.scheduler ?? browserFrameScheduler(),
        undefined,
        () => widget.cursorColumn(),
      ),
    );
    this.input = new InputBatcher(
      defaultBatcherHost((text) => {
        const id = this.tab.sessionId;
        if (id) terminalSend(this.tab.kind, id, text).catch(() => {});
      }),
    );
    this.store.add(toDisposable(() => this.input.drop()));
    this.markers = this.store.add(
      new MarkerProtocol({
        ...defaultMarkerHost((text) => {
          const id = this.tab.sessionId;
          if (!id) return Promise.reject(new Error(NOT_CONNECTED));
          return terminalSend('ssh', id, text);
        }),
        // Every typed command passes here, and only here.
        mayType: () => prompt.mayType(),
        replied: () => prompt.replied(),
      }),
    );
    this.sizeSync = new SizeSync(widget, (id, cols, rows) => {
      terminalResize(this.tab.kind, id, cols, rows).catch(() => {});
    });

    this.clipboard = new ClipboardMenuContribution(deps.clipboard);
    const lines = new SessionLinesContribution();
    this.contributions = [lines, this.clipboard, this.search, this.transfers];
    const ctx: TerminalContext = {
      tab,
      remote: this.remote,
      widget,
      ui: deps.ui,
      storage: deps.storage,
      cards: this.cards,
      markers: this.markers,
      line: (text) => this.writer.line(text),
      mayType: () => prompt.mayType(),
      focus: () => this.focus(),
    };
    for (const contribution of this.contributions) {
      contribution.activate(ctx);
      this.store.add(contribution);
    }

    this.store.add(
      widget.onData((text) => {
        // Keys typed while the session is not up would land in whatever comes next.
        if (this.tab.status === 'connected') this.input.push(text);
      }),
    );
    widget.onKey((ev) => this.onKey(ev, deps.tabKeys));
    const following = watch(() => tab.sessionId, (id) => this.follow(id), { immediate: true });
    this.store.add(toDisposable(following));
    // Waiting for a prompt ends with the terminal: every waiter hears no.
    this.store.add(prompt);
    // Disposed first: no event of the session reaches a terminal being taken apart.
    this.store.add(this.session);
  }

  // ---- Panes

  /** Shows the terminal in `host` (a pane's container). */
  attach(host: HTMLElement, fontSize: number): void {
    if (this.store.isDisposed) return;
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
    if (this.host !== host) return;
    this.host = null;
    for (const contribution of this.contributions) contribution.detached?.();
    this.widget.detach();
  }

  setFontSize(size: number): void {
    if (this.store.isDisposed) return;
    const { fontSize, lineHeight } = fontOptions(this.remote, size);
    this.widget.setFont(fontSize, lineHeight);
    this.propagateSize();
  }

  /** Fits the widget to its pane and tells the backend the size when it changed. */
  propagateSize(): void {
    // A widget never shown has the size a new session starts with: nothing to tell. One shown
    // before keeps its size while hidden, and a new session still learns it.
    if (this.store.isDisposed || !this.everShown) return;
    this.sizeSync.propagate(this.tab.sessionId);
  }

  /**
   * The pane changed size (the sidebar folded, the window resized): fit, and draw every row
   * again. The desktop web view left the panes black after such a change until the next output.
   */
  resized(): void {
    if (!this.host) return;
    this.propagateSize();
    this.widget.refresh();
  }

  focus(): void {
    if (this.host) this.widget.focus();
  }

  /** First look at every key press; false keeps it from the shell. */
  private onKey(ev: KeyboardEvent, tabKeys?: (action: TabKeyAction) => void): boolean {
    const action = keyAction(ev);
    if (!action) return true;
    if (action === 'paste') {
      this.clipboard.pasteUnlessNative();
      return false;
    }
    ev.preventDefault();
    if (action === 'copy') void this.clipboard.copySelection();
    else if (action === 'search') this.search.open();
    else if (isTabAction(action)) tabKeys?.(action);
    return false;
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

  private follow(id: string | null): void {
    this.session.clear();
    if (this.outputSession !== null && this.outputSession !== id) {
      this.received.forget(this.outputSession);
    }
    this.outputSession = id;
    if (!id) return;
    this.session.add(onSessionOutput(id, (ev) => this.onOutput(ev)));
    for (const contribution of this.contributions) contribution.sessionChanged?.(id, this.session);
    if (id !== this.announcedSession) this.announce(id);
  }

  private announce(id: string): void {
    // The first session has no size sent to clear.
    if (this.announcedSession !== null) this.sizeSync.reset();
    this.announcedSession = id;
    for (const contribution of this.contributions) contribution.sessionAnnounced?.();
    // Microtask: the pane may be attaching in this very step. A session that replaced this one
    // meanwhile is told its size by its own announcement.
    queueMicrotask(() => {
      if (this.tab.sessionId === id) this.propagateSize();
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

  /** The tab is gone: subscriptions, timers, pending requests and the widget all end here. */
  dispose(): void {
    this.store.dispose();
  }
}
