// The workspace: the server list, the terminal tabs and the life of every tab's backend session.
// Plain TypeScript on the page's single event loop; timers, notices and storage come in from
// outside so that the rules run under fake timers against a fake backend.
import { reactive } from 'vue';
import { DisposableStore } from '../lifecycle';
import {
  consumeStartupIntent,
  errorText,
  listenAppDebug,
  localTerminalOpen,
  onAnyStatus,
  pushDebugLog,
  sshConnect,
  terminalClose,
  type HostKeyProbeArgs,
  type ServerSummary,
  type StatusEvent,
} from '../api';
import { listServers, pageStorage, type KeyValueStorage } from '../storage';
import type { TabTerminal } from '../terminal/tabTerminal';
import { neighbourTab, type TabKeyAction } from '../terminal/terminalKeys';
import {
  BACKEND_HOST_KEY_CALLS,
  HostKeyGate,
  REFUSE_ALL,
  checkHostKeys,
  type HostKeyAsker,
  type HostKeyCalls,
  type HostKeyOutcome,
} from './hostKeys';
import { LoginSetupError, resolveLogin } from './login';
import {
  LOCAL_SERVER,
  localTabId,
  remoteTabId,
  type TerminalTab,
} from './model';

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface Notifier {
  success(message: string): void;
  warning(message: string): void;
  error(message: string): void;
}

export interface WorkspaceDeps {
  storage?: KeyValueStorage;
  timers?: Timers;
  notify?: Notifier;
  now?: () => number;
  random?: () => number;
  /** Runs a function once the current processing step has finished. */
  defer?: (fn: () => void) => void;
  /**
   * Builds the terminal of a new tab (`tab` is its reactive record). Without it tabs have no
   * terminal: the workspace rules run without a widget.
   */
  terminals?: (tab: TerminalTab) => TabTerminal;
  /** Asks the person about host keys; without it every unknown or changed key is refused. */
  hostKeys?: HostKeyAsker;
  hostKeyCalls?: HostKeyCalls;
}

export const CONNECT_TIMEOUT_MS = 15000;
export const MAX_RECONNECTS = 6;
/** Status events kept while a connect call has not yet bound its session id. */
const HELD_EVENTS_LIMIT = 64;

/** What the notice says for a failure code; a retry would meet the same refusal. */
const NO_RETRY_TEXTS: Record<string, string> = {
  AUTH_FAILED: '账号或密码不正确',
  PASSWORD_EXPIRED: '',
  AUTH_KEY_REFUSED: '密钥认证失败',
  KEY_PASSPHRASE_WRONG: '私钥口令不正确',
  AGENT_MISSING: '未找到 SSH agent',
  CONFIG_ALIAS_UNKNOWN: '',
  PASSWORD_NOT_ACCEPTED: '服务器不接受密码登录，请改用密钥或 agent',
  HOST_KEY_CHANGED: '主机密钥已改变',
  HOST_KEY_REFUSED: '已拒绝主机密钥',
};

export const NO_RETRY_CODES: ReadonlySet<string> = new Set(Object.keys(NO_RETRY_TEXTS));

/** The notice for an "error" event of a remote session that is not retried. */
export function failureNotice(code: string, message: string, server: ServerSummary): string {
  if (code === 'CONFIG_ALIAS_UNKNOWN') {
    return message || `~/.ssh/config 中没有名为 ${server.host} 的主机`;
  }
  return NO_RETRY_TEXTS[code] || message || '连接失败';
}

export function reconnectDelay(attempt: number): number {
  return Math.min(12000, 2000 * attempt);
}

const defaultTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const silentNotifier: Notifier = { success() {}, warning() {}, error() {} };

type ConnectMode = 'first' | 'reconnect';

export interface WorkspaceState {
  servers: ServerSummary[];
  loading: boolean;
  tabs: TerminalTab[];
  activeTabId: string;
  selectedServerId: string;
}

export class Workspace {
  readonly state: WorkspaceState;

  private readonly storage: KeyValueStorage;
  private readonly timers: Timers;
  private readonly notify: Notifier;
  private readonly now: () => number;
  private readonly random: () => number;
  private readonly defer: (fn: () => void) => void;
  private readonly makeTerminal: ((tab: TerminalTab) => TabTerminal) | null;
  /** Each tab's terminal, from the tab's creation to its removal. */
  private readonly terminals = new Map<string, TabTerminal>();

  private readonly connectTimers = new Map<string, unknown>();
  private localCreation: Promise<void> | null = null;
  private autoHidden = false;
  private checkScheduled = false;
  /** Tabs whose connect call has not answered yet. */
  private readonly connecting = new Set<string>();
  private readonly held: StatusEvent[] = [];
  private readonly subscriptions = new DisposableStore();
  private disposed = false;
  private readonly hostKeys: HostKeyAsker;
  private readonly hostKeyCalls: HostKeyCalls;
  private readonly hostKeyGate = new HostKeyGate();

  constructor(deps: WorkspaceDeps = {}) {
    this.storage = deps.storage ?? pageStorage();
    this.timers = deps.timers ?? defaultTimers;
    this.notify = deps.notify ?? silentNotifier;
    this.now = deps.now ?? (() => Date.now());
    this.random = deps.random ?? (() => Math.random());
    this.defer = deps.defer ?? ((fn) => queueMicrotask(fn));
    this.makeTerminal = deps.terminals ?? null;
    this.hostKeys = deps.hostKeys ?? REFUSE_ALL;
    this.hostKeyCalls = deps.hostKeyCalls ?? BACKEND_HOST_KEY_CALLS;
    const initial = this.newLocalTab();
    this.state = reactive({
      servers: [],
      loading: false,
      tabs: [initial],
      activeTabId: initial.tabId,
      selectedServerId: '',
    }) as WorkspaceState;
    this.createTerminal(this.state.tabs[0]!);
  }

  /** The terminal of a tab, while the tab exists. */
  terminalOf(tabId: string): TabTerminal | undefined {
    return this.terminals.get(tabId);
  }

  private createTerminal(tab: TerminalTab): void {
    if (this.makeTerminal) this.terminals.set(tab.tabId, this.makeTerminal(tab));
  }

  private disposeTerminal(tabId: string): void {
    const terminal = this.terminals.get(tabId);
    this.terminals.delete(tabId);
    terminal?.dispose();
  }

  get tabs(): TerminalTab[] {
    return this.state.tabs;
  }

  findTab(tabId: string): TerminalTab | undefined {
    return this.state.tabs.find((t) => t.tabId === tabId);
  }

  private tabBySession(sessionId: string): TerminalTab | undefined {
    return this.state.tabs.find((t) => t.sessionId === sessionId);
  }

  // ---- Start and stop

  async start(): Promise<void> {
    await this.reloadServers();
    this.subscriptions.add(listenAppDebug());
    this.subscriptions.add(onAnyStatus((ev) => this.handleStatus(ev)));
    // The start-up folder is read before the first local terminal opens, so that the terminal
    // starts there instead of racing a reopen against its own start.
    let folder: string | undefined;
    try {
      const intent = await consumeStartupIntent();
      const dir = intent?.localDir;
      if (typeof dir === 'string' && dir.length > 0) {
        pushDebugLog('ui.startup', `consume startup local dir: ${dir}`);
        folder = dir;
      }
    } catch (err) {
      pushDebugLog('ui.startup', `applyStartupLocalDirIntent failed: ${errorText(err)}`);
    }
    await this.ensureLocalTerminal(folder);
  }

  async dispose(): Promise<void> {
    this.disposed = true;
    this.subscriptions.dispose();
    for (const handle of this.connectTimers.values()) this.timers.clear(handle);
    this.connectTimers.clear();
    for (const tab of [...this.state.tabs]) {
      this.endTab(tab);
      if (tab.sessionId) await this.closeSession(tab.kind, tab.sessionId);
    }
    for (const id of [...this.terminals.keys()]) this.disposeTerminal(id);
  }

  // ---- Server list

  async reloadServers(): Promise<void> {
    this.state.loading = true;
    try {
      this.state.servers = listServers(this.storage);
    } catch (err) {
      this.notify.error(errorText(err));
    } finally {
      this.state.loading = false;
    }
  }

  selectServer(serverId: string): void {
    this.state.selectedServerId = serverId;
  }

  // ---- Tabs

  private newLocalTab(folder?: string): TerminalTab {
    const tab: TerminalTab = {
      kind: 'local',
      tabId: localTabId(this.now(), this.random),
      server: { ...LOCAL_SERVER },
      status: 'connecting',
      sessionId: null,
      reconnectAttempts: 0,
      reconnectTimer: null,
      closeRequested: false,
      lastStatusMessage: '',
      lastStatusCode: '',
    };
    if (folder) tab.localWorkingDir = folder;
    return tab;
  }

  private uniqueRemoteTabId(serverId: string): string {
    // Two double-clicks within one millisecond still get two ids.
    let ms = this.now();
    while (this.findTab(remoteTabId(serverId, ms))) ms++;
    return remoteTabId(serverId, ms);
  }

  openServerTab(server: ServerSummary): Promise<void> {
    this.state.selectedServerId = server.id;
    const tab = reactive<TerminalTab>({
      kind: 'ssh',
      tabId: this.uniqueRemoteTabId(server.id),
      // A snapshot: later edits of the server change neither this tab's title nor the host, port
      // and user of its reconnects.
      server: { ...server },
      status: 'connecting',
      sessionId: null,
      reconnectAttempts: 0,
      reconnectTimer: null,
      closeRequested: false,
      lastStatusMessage: '',
      lastStatusCode: '',
    }) as TerminalTab;
    this.state.tabs.push(tab);
    this.createTerminal(tab);
    this.state.activeTabId = tab.tabId;
    pushDebugLog('ui.connect', 'double click connect', { serverId: server.id });
    this.tabsChanged();
    return this.connectTab(tab, 'first');
  }

  activate(tabId: string): void {
    if (this.findTab(tabId)) this.state.activeTabId = tabId;
  }

  /** A key of a terminal meant for the tab list (see terminal/terminalKeys). */
  tabKey(action: TabKeyAction): void {
    const active = this.findTab(this.state.activeTabId);
    if (!active) return;
    if (action === 'new-tab') {
      // The server as it is stored now; a local tab has no server to open.
      if (active.kind !== 'ssh') return;
      const server = this.state.servers.find((s) => s.id === active.server.id) ?? active.server;
      void this.openServerTab(server);
    } else if (action === 'close-tab') {
      this.removeTab(active.tabId, 'user');
    } else {
      const ids = this.state.tabs.map((t) => t.tabId);
      const next = neighbourTab(ids, active.tabId, action === 'next-tab' ? 1 : -1);
      if (next) this.activate(next);
    }
    // The terminal now in front takes the keys that follow (a pane still to come takes the
    // focus when it shows it).
    this.terminalOf(this.state.activeTabId)?.focus();
  }

  /** Puts the dragged tab where the target was; see reorderTabs. */
  setTabOrder(tabs: TerminalTab[]): void {
    this.state.tabs.splice(0, this.state.tabs.length, ...tabs);
    this.tabsChanged();
  }

  removeTab(tabId: string, reason: 'user' | 'auto-hide'): void {
    const tabs = this.state.tabs;
    const index = tabs.findIndex((t) => t.tabId === tabId);
    if (index < 0) return;
    const tab = tabs[index]!;
    tabs.splice(index, 1);
    this.endTab(tab);
    if (tab.sessionId) void this.closeSession(tab.kind, tab.sessionId);
    this.disposeTerminal(tabId);
    if (this.state.activeTabId === tabId) this.state.activeTabId = tabs[0]?.tabId ?? '';
    if (tabs.length === 0) void this.ensureLocalTerminal();
    pushDebugLog(
      'ui.tabs',
      `removeTab reason=${reason} tab=${tabId} kind=${tab.kind} remaining=${tabs.length}`,
      { serverId: tab.kind === 'ssh' ? tab.server.id : null, sessionId: tab.sessionId },
    );
    this.tabsChanged();
  }

  /** Marks a tab as closing and stops its timers; its session is closed by the caller. */
  private endTab(tab: TerminalTab): void {
    tab.closeRequested = true;
    this.clearReconnectTimer(tab);
    if (tab.sessionId) this.clearConnectTimer(tab.sessionId);
  }

  private async closeSession(kind: string, sessionId: string): Promise<void> {
    try {
      await terminalClose(kind, sessionId);
    } catch {
      // Close failures are of no use to anyone: the session is gone or going either way.
    }
  }

  /** The tabs of a server that was just deleted: each session closed in turn, then all dropped. */
  async closeServerTabs(serverId: string): Promise<void> {
    const doomed = this.state.tabs.filter((t) => t.kind === 'ssh' && t.server.id === serverId);
    for (const tab of doomed) {
      this.endTab(tab);
      if (tab.sessionId) await this.closeSession(tab.kind, tab.sessionId);
    }
    const ids = new Set(doomed.map((t) => t.tabId));
    for (const id of ids) this.disposeTerminal(id);
    const rest = this.state.tabs.filter((t) => !ids.has(t.tabId));
    this.state.tabs.splice(0, this.state.tabs.length, ...rest);
    this.tabsChanged();
  }

  /** After a restore: every tab ends and the selection is cleared. */
  endAllTabs(): void {
    for (const tab of this.state.tabs) {
      this.endTab(tab);
      if (tab.sessionId) void this.closeSession(tab.kind, tab.sessionId);
    }
    for (const tab of this.state.tabs) this.disposeTerminal(tab.tabId);
    this.state.tabs.splice(0, this.state.tabs.length);
    this.state.activeTabId = '';
    this.state.selectedServerId = '';
    this.tabsChanged();
  }

  // ---- Local terminal

  ensureLocalTerminal(folder?: string): Promise<void> {
    const local = this.state.tabs.find((t) => t.kind === 'local');
    if (local) return this.refreshLocalTab(local, folder);
    if (this.localCreation) return this.localCreation;
    const tab = reactive(this.newLocalTab(folder)) as TerminalTab;
    this.state.tabs.unshift(tab);
    this.createTerminal(tab);
    this.state.activeTabId = tab.tabId;
    this.tabsChanged();
    const creation = this.connectTab(tab, 'first', folder).finally(() => {
      if (this.localCreation === creation) this.localCreation = null;
    });
    this.localCreation = creation;
    return creation;
  }

  private async refreshLocalTab(local: TerminalTab, folder?: string): Promise<void> {
    // An id left behind by tabs that were dropped counts as no active tab.
    if (!this.findTab(this.state.activeTabId)) this.state.activeTabId = local.tabId;
    if (folder && folder !== local.localWorkingDir) {
      local.localWorkingDir = folder;
      if (local.sessionId && local.status === 'connected') {
        const old = local.sessionId;
        await this.closeSession('local', old);
        if (local.sessionId === old) {
          local.sessionId = null;
          local.status = 'connecting';
        }
      }
    }
    // A connect call already on its way binds a session shortly; a second one would leak it.
    if (!local.sessionId && !local.closeRequested && !this.connecting.has(local.tabId)) {
      await this.connectTab(local, 'first', folder);
    }
  }

  // ---- Connecting

  async connectTab(tab: TerminalTab, mode: ConnectMode, folder?: string): Promise<void> {
    const previous = tab.sessionId;
    this.clearReconnectTimer(tab);
    if (previous) this.clearConnectTimer(previous);
    tab.closeRequested = false;
    tab.status = mode === 'reconnect' ? 'reconnecting' : 'connecting';
    const started = this.now();
    const local = tab.kind === 'local';
    const command = local ? 'local_terminal_open' : 'ssh_connect';
    const scope = local ? 'ui.local' : mode === 'reconnect' ? 'ui.reconnect' : 'ui.connect';
    const serverId = local ? null : tab.server.id;

    this.connecting.add(tab.tabId);
    let sessionId: string;
    try {
      if (local) {
        const result = await localTerminalOpen(folder ?? tab.localWorkingDir ?? null);
        sessionId = checkedSessionId(result);
        if (typeof result?.shell === 'string' && result.shell) tab.shellName = result.shell;
      } else {
        const login = await resolveLogin(tab.server, this.storage);
        if (this.disposed) throw new Error('workspace closed');
        const stillWanted = () =>
          !tab.closeRequested && !!this.findTab(tab.tabId) && !this.disposed;
        const verdict = await this.verifyHostKeys(login.probes, stillWanted, scope, tab);
        if (!verdict.ok || !stillWanted()) {
          this.connecting.delete(tab.tabId);
          this.dropHeldIfIdle();
          if (!verdict.ok && stillWanted()) this.hostKeyStopped(tab, scope, verdict);
          return;
        }
        const id = tab.server.id;
        const result = await sshConnect(login.connect, (late) => this.closeLateSession(late, id));
        sessionId = checkedSessionId(result);
      }
    } catch (err) {
      this.connecting.delete(tab.tabId);
      this.dropHeldIfIdle();
      if (err instanceof LoginSetupError) this.loginSetupFailed(tab, scope, err.message);
      else this.connectFailed(tab, local, scope, command, errorText(err));
      return;
    }
    this.connecting.delete(tab.tabId);

    if (tab.closeRequested || !this.findTab(tab.tabId) || this.disposed) {
      // The tab went away while the call was out: nobody will ever show or close this session.
      void this.closeSession(tab.kind, sessionId);
      this.dropHeldIfIdle();
      return;
    }
    tab.sessionId = sessionId;
    tab.lastStatusCode = '';
    tab.lastStatusMessage = !local && mode === 'reconnect' ? '已发起重连' : '';
    pushDebugLog(scope, `${command} ok (${this.now() - started}ms)`, { sessionId, serverId });
    if (!local) {
      const handle = this.timers.set(() => this.connectTimedOut(sessionId), CONNECT_TIMEOUT_MS);
      this.connectTimers.set(sessionId, handle);
    }
    this.replayHeld(sessionId);
  }

  /** A connect answered after its time limit: the tab has moved on, the session would live on. */
  private closeLateSession(late: unknown, serverId: string): void {
    let sessionId: string;
    try {
      sessionId = checkedSessionId(late);
    } catch {
      return;
    }
    pushDebugLog('ui.connect', 'late ssh_connect answer; closing its session', { sessionId, serverId });
    void this.closeSession('ssh', sessionId);
  }

  private connectFailed(
    tab: TerminalTab,
    local: boolean,
    scope: string,
    command: string,
    text: string,
  ): void {
    if (tab.closeRequested || !this.findTab(tab.tabId)) {
      pushDebugLog(scope, `${command} failed: ${text}`, { serverId: local ? null : tab.server.id });
      return;
    }
    tab.lastStatusMessage = text;
    tab.lastStatusCode = '';
    if (local) {
      tab.status = 'error';
      this.notify.error(`本地终端启动失败：${text}`);
      pushDebugLog('ui.local', `local_terminal_open failed: ${text}`);
      return;
    }
    if (!this.scheduleReconnect(tab, '', text)) {
      tab.status = 'error';
      this.notify.error(text);
    }
    pushDebugLog(scope, `ssh_connect failed: ${text}`, { serverId: tab.server.id });
  }

  /**
   * The host-key questions before a connect. A probe that cannot be made (the host is down, a
   * jump refuses the login) asks nothing and leaves the verdict to the connect: ssh and the file
   * side check known_hosts themselves, so no key the person has not accepted is trusted that way,
   * and the connect's own failure says best what went wrong.
   */
  private async verifyHostKeys(
    probes: HostKeyProbeArgs[],
    wanted: () => boolean,
    scope: string,
    tab: TerminalTab,
  ): Promise<HostKeyOutcome> {
    try {
      return await this.hostKeyGate.run(probes, () =>
        checkHostKeys(probes, this.hostKeys, this.hostKeyCalls, wanted),
      );
    } catch (err) {
      pushDebugLog(scope, `host key probe failed, connecting anyway: ${errorText(err)}`, {
        serverId: tab.server.id,
      });
      return { ok: true };
    }
  }

  /** The person refused the key, or it changed: the tab stops in error and is not retried. */
  private hostKeyStopped(
    tab: TerminalTab,
    scope: string,
    verdict: Exclude<HostKeyOutcome, { ok: true }>,
  ): void {
    tab.status = 'error';
    tab.lastStatusCode = verdict.code;
    tab.lastStatusMessage = verdict.message;
    if (verdict.notice) this.notify.error(verdict.notice);
    pushDebugLog(scope, `host key check stopped the connect: ${verdict.code}`, {
      serverId: tab.server.id,
    });
  }

  /** The saved list cannot give a login (a jump cycle, a jump server gone): no retry helps. */
  private loginSetupFailed(tab: TerminalTab, scope: string, message: string): void {
    if (tab.closeRequested || !this.findTab(tab.tabId)) return;
    tab.status = 'error';
    tab.lastStatusCode = '';
    tab.lastStatusMessage = message;
    this.notify.error(message);
    pushDebugLog(scope, `ssh_connect not made: ${message}`, { serverId: tab.server.id });
  }

  private connectTimedOut(sessionId: string): void {
    this.connectTimers.delete(sessionId);
    const tab = this.tabBySession(sessionId);
    if (!tab || (tab.status !== 'connecting' && tab.status !== 'reconnecting')) return;
    tab.lastStatusMessage = '连接超时';
    tab.status = 'error';
    const scope = tab.reconnectAttempts > 0 ? 'ui.reconnect' : 'ui.connect';
    pushDebugLog(scope, 'connect timeout (15s)', { sessionId, serverId: tab.server.id });
    void this.closeSession(tab.kind, sessionId);
    this.scheduleReconnect(tab, 'TCP_TIMEOUT', '连接超时，准备自动重连');
  }

  private clearConnectTimer(sessionId: string): void {
    const handle = this.connectTimers.get(sessionId);
    if (handle === undefined) return;
    this.timers.clear(handle);
    this.connectTimers.delete(sessionId);
  }

  private clearReconnectTimer(tab: TerminalTab): void {
    if (tab.reconnectTimer === null || tab.reconnectTimer === undefined) return;
    this.timers.clear(tab.reconnectTimer);
    tab.reconnectTimer = null;
  }

  /** Whether a reconnect is pending afterwards. */
  scheduleReconnect(tab: TerminalTab, code: string, message: string): boolean {
    if (tab.kind === 'local' || tab.closeRequested || NO_RETRY_CODES.has(code)) return false;
    if (tab.reconnectTimer !== null && tab.reconnectTimer !== undefined) return true;
    if (tab.reconnectAttempts >= MAX_RECONNECTS) {
      tab.status = 'error';
      if (code) tab.lastStatusCode = code;
      tab.lastStatusMessage = message || '重连次数已达上限';
      return false;
    }
    tab.reconnectAttempts += 1;
    tab.status = 'reconnecting';
    tab.lastStatusCode = code;
    tab.lastStatusMessage = message || '连接已断开，准备自动重连';
    const delay = reconnectDelay(tab.reconnectAttempts);
    pushDebugLog(
      'ui.reconnect',
      `schedule reconnect in ${delay}ms (attempt ${tab.reconnectAttempts})`,
      { serverId: tab.server.id, sessionId: tab.sessionId },
    );
    tab.reconnectTimer = this.timers.set(() => {
      tab.reconnectTimer = null;
      void this.connectTab(tab, 'reconnect');
    }, delay);
    return true;
  }

  // ---- Status events

  handleStatus(ev: StatusEvent): void {
    if (!ev || typeof ev.sessionId !== 'string') return;
    const tab = this.tabBySession(ev.sessionId);
    if (tab) {
      this.applyStatus(tab, ev);
      return;
    }
    // A new session's first events may overtake the answer of its connect call; they wait for
    // that answer instead of being lost.
    if (this.connecting.size > 0) {
      this.held.push(ev);
      if (this.held.length > HELD_EVENTS_LIMIT) this.held.shift();
    }
  }

  private replayHeld(sessionId: string): void {
    const mine = this.held.filter((e) => e.sessionId === sessionId);
    if (mine.length > 0) {
      const rest = this.held.filter((e) => e.sessionId !== sessionId);
      this.held.splice(0, this.held.length, ...rest);
      for (const ev of mine) {
        const tab = this.tabBySession(sessionId);
        if (tab) this.applyStatus(tab, ev);
      }
    }
    this.dropHeldIfIdle();
  }

  private dropHeldIfIdle(): void {
    if (this.connecting.size === 0) this.held.length = 0;
  }

  private applyStatus(tab: TerminalTab, ev: StatusEvent): void {
    const previousCode = tab.lastStatusCode;
    const code = ev.code ?? '';
    const message = ev.message ?? '';
    const status = String(ev.status);
    tab.lastStatusCode = code;
    tab.lastStatusMessage = message;
    switch (status) {
      case 'connecting':
        tab.status = 'connecting';
        break;
      case 'connected':
        tab.status = 'connected';
        tab.reconnectAttempts = 0;
        tab.lastStatusMessage = '';
        break;
      case 'disconnected':
        if (tab.status !== 'error' && (tab.reconnectTimer === null || tab.reconnectTimer === undefined)) {
          tab.status = 'disconnected';
        }
        break;
      case 'error':
        tab.status = 'error';
        break;
    }
    if (status === 'connected' || status === 'disconnected' || status === 'error') {
      this.clearConnectTimer(ev.sessionId);
    }
    pushDebugLog(
      'ui.status',
      `ssh-status ${status}${code ? ` (${code})` : ''}${message ? `: ${message}` : ''}`,
      { sessionId: ev.sessionId, serverId: tab.kind === 'ssh' ? tab.server.id : null },
    );
    if (status === 'error') {
      const scheduled = this.scheduleReconnect(tab, code, message);
      if (tab.kind === 'local' && message) this.notify.error(`本地终端异常：${message}`);
      else if (NO_RETRY_CODES.has(code)) {
        this.notify.error(failureNotice(code, message, tab.server));
      }
      else if (!scheduled) this.notify.error(message || '连接失败');
    } else if (status === 'disconnected') {
      if (tab.status === 'error' && NO_RETRY_CODES.has(previousCode)) return;
      this.scheduleReconnect(tab, code, message || '连接已断开');
    }
  }

  // ---- Local tab auto-hide and auto-show

  /** Called after every change of the tab list; one check per burst, after the burst. */
  private tabsChanged(): void {
    if (this.checkScheduled) return;
    this.checkScheduled = true;
    this.defer(() => {
      this.checkScheduled = false;
      if (!this.disposed) this.checkLocalTab();
    });
  }

  private checkLocalTab(): void {
    const tabs = this.state.tabs;
    const local = tabs.find((t) => t.kind === 'local');
    if (tabs.some((t) => t.kind === 'ssh')) {
      if (local) {
        this.removeTab(local.tabId, 'auto-hide');
        this.autoHidden = true;
        pushDebugLog('ui.local', 'auto hide local terminal tab (remote ssh tab present)');
      }
      return;
    }
    if (this.autoHidden && !local) {
      pushDebugLog('ui.local', 'auto show local terminal tab (all remote ssh tabs closed)');
      void this.ensureLocalTerminal();
      this.autoHidden = false;
    }
  }
}

function checkedSessionId(result: unknown): string {
  const id = (result as { sessionId?: unknown } | null)?.sessionId;
  if (typeof id !== 'string' || id.length === 0) throw new Error('后端未返回会话 ID');
  return id;
}
