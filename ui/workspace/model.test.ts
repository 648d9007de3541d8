import { describe, expect, it } from 'vitest';
import {
  LAYOUTS,
  LOCAL_SERVER,
  aggregateStatus,
  gridShape,
  hostLabel,
  layoutInfo,
  reorderTabs,
  serverAddress,
  serverCounts,
  tabSubtitle,
  tabTitle,
  visibleTabs,
  welcomeTitle,
  type TerminalTab,
} from './model';
import { MemoryStorage, STORAGE_KEYS } from '../storage';
import { readViewSettings, saveFontSize, stepFontSize } from './settings';

const A = { id: 'a', name: 'prod', host: 'h1', port: 22, username: 'root' };
const B = { id: 'b', name: 'test', host: 'h2', port: 22, username: 'ops' };

function tab(tabId: string, server = A, status = 'connected', extra: Partial<TerminalTab> = {}): TerminalTab {
  return {
    kind: server.id === LOCAL_SERVER.id ? 'local' : 'ssh',
    tabId,
    server,
    status,
    sessionId: 's',
    reconnectAttempts: 0,
    reconnectTimer: null,
    closeRequested: false,
    lastStatusMessage: '',
    lastStatusCode: '',
    ...extra,
  };
}

const ids = (tabs: { tabId: string }[]) => tabs.map((t) => t.tabId);

describe('visible panes', () => {
  const five = ['t1', 't2', 't3', 't4', 't5'].map((id) => tab(id));
  it.each([
    ['split-horizontal', 't1', ['t1', 't2']],
    ['split-horizontal', 't3', ['t1', 't3']],
    ['split-vertical', 't5', ['t1', 't5']],
    ['three-columns', 't2', ['t1', 't2', 't3']],
    ['three-rows', 't4', ['t1', 't2', 't4']],
    ['grid', 't5', ['t1', 't2', 't3', 't5']],
    ['no-such-layout', 't4', ['t1', 't4']],
    // One pane: the tabs switch what it shows.
    ['single', 't1', ['t1']],
    ['single', 't4', ['t4']],
    ['single', '', ['t1']],
  ])('%s with %s active shows %j', (layout, active, expected) => {
    expect(ids(visibleTabs(five, active, layout))).toEqual(expected);
  });

  it.each([
    ['grid', 1, { columns: 1, rows: 1 }],
    ['three-rows', 1, { columns: 1, rows: 1 }],
    ['grid', 2, { columns: 2, rows: 1 }],
    ['three-columns', 2, { columns: 2, rows: 1 }],
    ['grid', 3, { columns: 2, rows: 2 }],
    ['split-vertical', 2, { columns: 1, rows: 2 }],
    ['three-rows', 3, { columns: 1, rows: 3 }],
    ['single', 1, { columns: 1, rows: 1 }],
  ])('%s with %i panes uses %j', (layout, count, shape) => {
    expect(gridShape(layout, count)).toEqual(shape);
  });
});

describe('tab texts', () => {
  it('numbers remote tabs per server in tab order, and a move swaps the numbers', () => {
    const tabs = [tab('l', LOCAL_SERVER), tab('a1'), tab('b1', B), tab('a2')];
    expect(tabs.map((t) => tabTitle(t, tabs))).toEqual(['localhost', 'prod 1', 'test 1', 'prod 2']);
    const moved = reorderTabs(tabs, 'a2', 'a1')!;
    expect(moved.map((t) => `${t.tabId}=${tabTitle(t, moved)}`)).toEqual([
      'l=localhost',
      'a2=prod 1',
      'a1=prod 2',
      'b1=test 1',
    ]);
  });

  it.each([
    ['ssh', 'reconnecting', 3, '', '第 3 次重连'],
    ['ssh', 'error', 0, '连接超时', '连接超时'],
    ['ssh', 'error', 0, '', '异常'],
    ['ssh', 'connected', 0, 'x', '已连接'],
    ['ssh', 'disconnected', 0, '', '未连接'],
    ['local', 'connected', 0, '', 'PowerShell'],
    ['local', 'connecting', 0, '', '启动中'],
    ['local', 'error', 0, 'spawn failed', 'spawn failed'],
    ['local', 'disconnected', 0, '', '未连接'],
  ])('%s tab %s (attempts %i, message %j) reads %j', (kind, status, attempts, message, text) => {
    const t = tab('x', kind === 'local' ? LOCAL_SERVER : A, status, {
      reconnectAttempts: attempts,
      lastStatusMessage: message,
    });
    expect(tabSubtitle(t)).toBe(text);
  });

  it.each([
    [{ ...A, port: 2222 }, 'root@h1:2222', 'root@h1'],
    [{ ...A, authMethod: 'key' as const, keyPath: '/k' }, 'root@h1:22', 'root@h1'],
    // The alias decides user, address and port: the page shows none of its own.
    [{ ...A, host: 'web-prod', authMethod: 'config' as const }, 'web-prod · ~/.ssh/config', 'web-prod'],
  ])('%j is shown as %s on its card and %s on its pane', (server, card, pane) => {
    expect(serverAddress(server)).toBe(card);
    expect(hostLabel(tab('t', server))).toBe(pane);
  });

  it('welcome title lower-cases the product name and joins words with "-"', () => {
    expect(welcomeTitle('Quon  ssh')).toBe('welcome@quon-ssh:~');
  });
});

describe('server status', () => {
  it.each([
    [[], 'disconnected'],
    [['error', 'connecting'], 'connecting'],
    [['connected', 'reconnecting'], 'connected'],
    [['disconnected', 'error'], 'error'],
    [['reconnecting', 'connecting'], 'reconnecting'],
  ])('tabs %j aggregate to %s', (statuses, expected) => {
    const tabs = statuses.map((s, i) => tab(`t${i}`, A, s));
    expect(aggregateStatus('a', [tab('other', B, 'error'), ...tabs])).toBe(expected);
  });

  it('counts online and failing servers and the remote tabs of each', () => {
    const tabs = [tab('l', LOCAL_SERVER), tab('a1', A, 'connected'), tab('a2', A, 'error'), tab('b1', B, 'error')];
    const c = serverCounts([A, B, { ...B, id: 'c' }], tabs);
    expect([c.online, c.errors]).toEqual([1, 1]);
    expect([...c.tabsPerServer]).toEqual([
      ['a', 2],
      ['b', 1],
    ]);
    expect(c.statusPerServer.get('c')).toBe('disconnected');
  });
});

describe('drag reordering', () => {
  const tabs = ['t1', 't2', 't3'].map((id) => tab(id));
  it.each([
    ['t1', 't3', ['t2', 't3', 't1']],
    ['t3', 't1', ['t3', 't1', 't2']],
    ['t2', 't2', null],
    ['', 't2', null],
  ])('dragging %s onto %s gives %j', (from, to, expected) => {
    const r = reorderTabs(tabs, from, to);
    expect(r === null ? null : ids(r)).toEqual(expected);
  });
});

describe('layouts', () => {
  it('offers one pane first, then the five of before, unchanged', () => {
    expect(LAYOUTS.map((l) => [l.value, l.label, l.panes])).toEqual([
      ['single', '单窗口', 1],
      ['split-horizontal', '左右双栏', 2],
      ['split-vertical', '上下双栏', 2],
      ['three-columns', '三列并排', 3],
      ['three-rows', '三行堆叠', 3],
      ['grid', '四宫格', 4],
    ]);
  });

  it('names a stored value it does not know as the default layout, whose two panes it gets', () => {
    expect(layoutInfo('no-such-layout').label).toBe('左右双栏');
    expect(layoutInfo('single').label).toBe('单窗口');
  });
});

describe('view settings', () => {
  it('reads defaults, clamps font sizes and keeps what was stored', () => {
    const s = new MemoryStorage();
    expect(readViewSettings(s)).toEqual({ sidebarCollapsed: false, layout: 'split-horizontal', fontSize: 14 });
    s.setItem(STORAGE_KEYS.sidebarCollapsed, '1');
    s.setItem(STORAGE_KEYS.terminalLayout, 'grid');
    saveFontSize(s, 27);
    expect(readViewSettings(s)).toEqual({ sidebarCollapsed: true, layout: 'grid', fontSize: 27 });
    s.setItem(STORAGE_KEYS.terminalFontSize, 'abc');
    expect(readViewSettings(s).fontSize).toBe(14);
  });

  it.each([
    ['single', 'single'],
    // A layout of a later version still loads: kept as stored, shown as two panes.
    ['mosaic-9', 'mosaic-9'],
    ['', 'split-horizontal'],
  ])('a stored layout %j loads as %j', (stored, layout) => {
    const s = new MemoryStorage();
    s.setItem(STORAGE_KEYS.terminalLayout, stored);
    expect(readViewSettings(s).layout).toBe(layout);
  });

  it.each([
    [28, 1, 28],
    [10, -1, 10],
    [14, 1, 15],
    [14, -1, 13],
  ] as const)('font size %i stepped by %i is %i', (size, delta, expected) => {
    expect(stepFontSize(size, delta)).toBe(expected);
  });
});
