// The workspace's records and the pure rules that derive what the frame shows from them.
import type { ServerSummary } from '../api';

export type TabStatus = 'connecting' | 'reconnecting' | 'connected' | 'disconnected' | 'error';

export interface TerminalTab {
  kind: 'ssh' | 'local';
  tabId: string;
  server: ServerSummary;
  status: TabStatus | string;
  sessionId: string | null;
  reconnectAttempts: number;
  /** Opaque handle of the pending reconnect, at most one. */
  reconnectTimer: unknown;
  closeRequested: boolean;
  lastStatusMessage: string;
  lastStatusCode: string;
  localWorkingDir?: string;
  /** Local tabs: the name of the shell the backend started ("bash", "zsh"). */
  shellName?: string;
}

export const LOCAL_SERVER_ID = '__local_terminal__';

export const LOCAL_SERVER: Readonly<ServerSummary> = Object.freeze({
  id: LOCAL_SERVER_ID,
  name: '本地终端',
  host: 'localhost',
  port: 0,
  username: 'local',
});

const ID_CHARS = '0123456789abcdefghijklmnopqrstuvwxyz';

export function remoteTabId(serverId: string, nowMs: number): string {
  return `${serverId}-${nowMs}`;
}

export function localTabId(nowMs: number, random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 6; i++) suffix += ID_CHARS[Math.floor(random() * ID_CHARS.length) % 36];
  return `${LOCAL_SERVER_ID}-${nowMs}-${suffix}`;
}

export function statusLabel(status: string): string {
  switch (status) {
    case 'connected':
      return '已连接';
    case 'reconnecting':
      return '重连中';
    case 'connecting':
      return '连接中';
    case 'error':
      return '异常';
    default:
      return '未连接';
  }
}

const RANK: Record<string, number> = {
  connected: 5,
  reconnecting: 4,
  connecting: 3,
  error: 2,
};

function rank(status: string): number {
  return RANK[status] ?? 1;
}

/** The status a server card shows: the strongest status among its remote tabs. */
export function aggregateStatus(serverId: string, tabs: readonly TerminalTab[]): string {
  let result = 'disconnected';
  for (const tab of tabs) {
    if (tab.kind !== 'ssh' || tab.server.id !== serverId) continue;
    if (rank(tab.status) >= rank(result)) result = tab.status;
  }
  return result;
}

export interface ServerCounts {
  online: number;
  errors: number;
  tabsPerServer: Map<string, number>;
  statusPerServer: Map<string, string>;
}

export function serverCounts(
  servers: readonly ServerSummary[],
  tabs: readonly TerminalTab[],
): ServerCounts {
  const tabsPerServer = new Map<string, number>();
  const statusPerServer = new Map<string, string>();
  let online = 0;
  let errors = 0;
  for (const tab of tabs) {
    if (tab.kind === 'ssh') tabsPerServer.set(tab.server.id, (tabsPerServer.get(tab.server.id) ?? 0) + 1);
  }
  for (const server of servers) {
    const status = aggregateStatus(server.id, tabs);
    statusPerServer.set(server.id, status);
    if (status === 'connected') online++;
    if (status === 'error') errors++;
  }
  return { online, errors, tabsPerServer, statusPerServer };
}

export function tabTitle(tab: TerminalTab, tabs: readonly TerminalTab[]): string {
  if (tab.kind === 'local') return 'localhost';
  let n = 0;
  for (const t of tabs) {
    if (t.kind === 'ssh' && t.server.id === tab.server.id) n++;
    if (t.tabId === tab.tabId) break;
  }
  return `${tab.server.name} ${n}`;
}

export function tabSubtitle(tab: TerminalTab): string {
  const inError = tab.status === 'error' && tab.lastStatusMessage !== '';
  if (tab.kind === 'local') {
    if (tab.status === 'connected') return tab.shellName || 'PowerShell';
    if (tab.status === 'connecting') return '启动中';
    return inError ? tab.lastStatusMessage : statusLabel(tab.status);
  }
  if (tab.status === 'reconnecting') return `第 ${tab.reconnectAttempts} 次重连`;
  return inError ? tab.lastStatusMessage : statusLabel(tab.status);
}

export function hostLabel(tab: TerminalTab): string {
  if (tab.kind === 'local') return 'Local Session';
  // A config alias decides its own user and address.
  if (tab.server.authMethod === 'config') return tab.server.host;
  return `${tab.server.username}@${tab.server.host}`;
}

/** A server card's address line: where it logs in, as far as the page knows. */
export function serverAddress(server: ServerSummary): string {
  if (server.authMethod === 'config') return `${server.host} · ~/.ssh/config`;
  return `${server.username}@${server.host}:${server.port}`;
}

/** What a pane body shows while its tab has no session. */
export function placeholderText(tab: TerminalTab): string {
  if (tab.kind === 'local') return tab.status === 'connecting' ? '正在启动本地终端...' : '本地终端未就绪';
  if (tab.status === 'reconnecting') return '自动重连中...';
  if (tab.status === 'connecting') return '连接中...';
  return '未连接';
}

// ---- Layouts

export type LayoutValue =
  | 'single'
  | 'split-horizontal'
  | 'split-vertical'
  | 'three-columns'
  | 'three-rows'
  | 'grid';

export interface LayoutInfo {
  value: LayoutValue;
  label: string;
  description: string;
  panes: number;
}

/** In the order the layout picker offers them: one pane first, as most terminals start. */
export const LAYOUTS: readonly LayoutInfo[] = [
  { value: 'single', label: '单窗口', description: '一次显示一个终端，用标签切换', panes: 1 },
  { value: 'split-horizontal', label: '左右双栏', description: '两个终端左右并列', panes: 2 },
  { value: 'split-vertical', label: '上下双栏', description: '两个终端上下并列', panes: 2 },
  { value: 'three-columns', label: '三列并排', description: '三个终端横向并列', panes: 3 },
  { value: 'three-rows', label: '三行堆叠', description: '三个终端纵向并列', panes: 3 },
  { value: 'grid', label: '四宫格', description: '最多四个终端同时展示', panes: 4 },
];

export const DEFAULT_LAYOUT: LayoutValue = 'split-horizontal';

/** A stored value this version does not know reads as the default layout. */
export function layoutInfo(value: string): LayoutInfo {
  return LAYOUTS.find((l) => l.value === value) ?? LAYOUTS.find((l) => l.value === DEFAULT_LAYOUT)!;
}

export function layoutCapacity(layout: string): number {
  if (layout === 'single') return 1;
  if (layout === 'grid') return 4;
  if (layout === 'three-columns' || layout === 'three-rows') return 3;
  return 2;
}

/** The tabs that get a pane: the first ones up to the capacity, with the active one always in. */
export function visibleTabs<T extends { tabId: string }>(
  tabs: readonly T[],
  activeTabId: string,
  layout: string,
): T[] {
  const visible = tabs.slice(0, layoutCapacity(layout));
  if (activeTabId && visible.length > 0 && !visible.some((t) => t.tabId === activeTabId)) {
    const active = tabs.find((t) => t.tabId === activeTabId);
    if (active) visible[visible.length - 1] = active;
  }
  return visible;
}

/** CSS grid tracks for a layout with `count` panes (fewer panes than capacity adapt). */
export function gridShape(layout: string, count: number): { columns: number; rows: number } {
  if (count <= 1) return { columns: 1, rows: 1 };
  switch (layout) {
    case 'split-vertical':
      return { columns: 1, rows: 2 };
    case 'three-columns':
      return { columns: count, rows: 1 };
    case 'three-rows':
      return { columns: 1, rows: count };
    case 'grid':
      return count === 2 ? { columns: 2, rows: 1 } : { columns: 2, rows: 2 };
    default:
      return { columns: 2, rows: 1 };
  }
}

/**
 * Moves the dragged tab to the index the target had before the dragged one was taken out: after
 * the target when coming from before it, before the target when coming from after it.
 */
export function reorderTabs<T extends { tabId: string }>(
  tabs: readonly T[],
  draggedId: string,
  targetId: string,
): T[] | null {
  if (!draggedId || draggedId === targetId) return null;
  const from = tabs.findIndex((t) => t.tabId === draggedId);
  const to = tabs.findIndex((t) => t.tabId === targetId);
  if (from < 0 || to < 0) return null;
  const next = tabs.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved!);
  return next;
}

/** "welcome@" + product name lower-cased with white space runs as "-" + ":~". */
export function welcomeTitle(productName: string): string {
  return `welcome@${productName.toLowerCase().replace(/\s+/g, '-')}:~`;
}

export const PRODUCT_NAME = 'Quon ssh';
export const PRODUCT_VERSION = '1.1.26';

export type MenuCommand =
  | 'debug'
  | 'import-ssh-config'
  | 'layout'
  | 'font-minus'
  | 'font-plus'
  | 'help'
  | 'about'
  | 'agreement'
  | 'privacy';
