import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import { MemoryStorage } from '../storage';
import type { TerminalTab } from '../workspace/model';
import { FakeWidget, ManualFrames } from './fakeWidget';
import { TERMINAL_DISPOSED } from './markers';
import { TabTerminal, type TerminalUi } from './tabTerminal';

const ui: TerminalUi = {
  warn() {},
  error() {},
  success() {},
  confirm: async () => true,
  prompt: async () => null,
};

let backend: FakeBackend;

function remoteTab(sessionId: string | null): TerminalTab {
  return reactive<TerminalTab>({
    kind: 'ssh',
    tabId: 'srv-1',
    server: { id: 'srv', name: 'web-1', host: '10.0.0.5', port: 2222, username: 'alice' },
    status: 'connecting',
    sessionId,
    reconnectAttempts: 0,
    reconnectTimer: null,
    closeRequested: false,
    lastStatusMessage: '',
    lastStatusCode: '',
  }) as TerminalTab;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await nextTick();
}

/** Lets the page's acknowledgement batch go out and answers the total per session. */
async function acked(): Promise<Record<string, number>> {
  await vi.advanceTimersByTimeAsync(50);
  const total: Record<string, number> = {};
  for (const frame of backend.acks) {
    for (const [id, n] of Object.entries(frame)) total[id] = (total[id] ?? 0) + n;
  }
  return total;
}

function build(tab: TerminalTab) {
  const widget = new FakeWidget();
  const frames = new ManualFrames();
  const terminal = new TabTerminal(tab, { widget, ui, storage: new MemoryStorage(), scheduler: frames });
  return { widget, frames, terminal };
}

const host = (name: string) => ({ name }) as unknown as HTMLElement;
const output = (sessionId: string, data: string) => backend.emit('ssh-output', { sessionId, data });
const resizes = () => backend.calls.filter((c) => c.cmd === 'ssh_resize').map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  backend = new FakeBackend();
  setTransport(backend);
});

afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
});

describe('TabTerminal', () => {
  it('writes and acknowledges its session output with no pane at all, and shows it when a pane attaches', async () => {
    const tab = remoteTab('s1');
    const { widget, frames, terminal } = build(tab);
    await settle();
    frames.frame();
    expect(backend.listenerCount).toBe(4);
    expect(widget.screen).toContain('[local] web-1');
    expect(widget.screen).toContain('Connecting to 10.0.0.5:2222 as alice...');

    const chunk = 'x'.repeat(4096);
    for (let i = 0; i < 8; i++) {
      output('s1', chunk);
      frames.frame();
    }
    output('s1', 'HIDDEN-END');
    frames.frame();
    expect((await acked()).s1).toBe(8 * 4096 + 'HIDDEN-END'.length);
    // Never shown: the widget keeps the size a new session starts with; nothing to tell.
    expect(resizes()).toEqual([]);

    const pane = host('pane-1');
    terminal.attach(pane, 14);
    expect(widget.host).toBe(pane);
    expect(widget.screen.endsWith('HIDDEN-END')).toBe(true);
    expect(resizes()).toEqual([{ sessionId: 's1', cols: 100, rows: 30 }]);
    terminal.dispose();
  });

  it('a pane going away keeps the widget and its screen; output goes on into it and another pane shows it', async () => {
    const tab = remoteTab('s1');
    const { widget, frames, terminal } = build(tab);
    await settle();
    const first = host('pane-1');
    terminal.attach(first, 14);
    output('s1', 'before ');
    terminal.detach(first);
    expect(widget.host).toBeNull();
    output('s1', 'while hidden');
    frames.frame();
    const second = host('pane-2');
    terminal.attach(second, 15);
    // A late detach by the pane that lost it changes nothing.
    terminal.detach(first);
    expect(widget.host).toBe(second);
    expect(widget.disposed).toBe(false);
    expect(widget.attachCount).toBe(2);
    expect(widget.screen).toContain('before while hidden');
    expect(widget.font).toEqual({ fontSize: 15, lineHeight: 1 });
    expect((await acked()).s1).toBe('before while hidden'.length);
    terminal.dispose();
  });

  it('a hidden tab that reconnects moves to the new session and tells it the size it had', async () => {
    const tab = remoteTab('s1');
    const { widget, frames, terminal } = build(tab);
    await settle();
    const pane = host('pane');
    terminal.attach(pane, 14);
    terminal.detach(pane);
    tab.sessionId = 's2';
    await settle();
    expect(backend.listenerCount).toBe(4);
    output('s1', 'OLD');
    output('s2', 'new');
    frames.frame();
    expect(widget.screen).not.toContain('OLD');
    expect(widget.screen.match(/Connecting to/g)).toHaveLength(2);
    expect(resizes()).toEqual([
      { sessionId: 's1', cols: 100, rows: 30 },
      { sessionId: 's2', cols: 100, rows: 30 },
    ]);
    terminal.dispose();
  });

  it('keys go to the session only while the tab is connected', async () => {
    const tab = remoteTab('s1');
    const { widget, terminal } = build(tab);
    await settle();
    widget.type('ls\r');
    tab.status = 'connected';
    widget.type('pwd\r');
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'ssh_send_cmd').map((c) => c.args)).toEqual([
      { sessionId: 's1', data: 'pwd\r' },
    ]);
    terminal.dispose();
  });

  it('dispose ends subscriptions, watchers, pending requests, timers and the widget', async () => {
    const tab = remoteTab('s1');
    tab.status = 'connected';
    const { widget, frames, terminal } = build(tab);
    await settle();
    terminal.attach(host('pane'), 14);
    const probe = terminal.probeRemoteCwd();
    output('s1', 'a');
    output('s1', 'gathered, never written');
    terminal.dispose();
    await expect(probe).rejects.toThrow(TERMINAL_DISPOSED);
    expect(widget.disposed).toBe(true);
    expect(widget.listeners).toBe(0);
    expect(backend.listenerCount).toBe(0);
    expect(frames.waiting).toBe(0);
    // What arrived but was never written is released all the same.
    expect((await acked()).s1).toBe('a'.length + 'gathered, never written'.length);

    // Nothing of the tab reaches the terminal any more.
    tab.sessionId = 's2';
    tab.status = 'reconnecting';
    tab.reconnectAttempts = 1;
    await settle();
    expect(backend.listenerCount).toBe(0);
    terminal.attach(host('late pane'), 14);
    expect(widget.host).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });
});
