import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import { MemoryStorage } from '../storage';
import type { TerminalTab } from '../workspace/model';
import { FakeWidget, ManualFrames } from './fakeWidget';
import { TERMINAL_DISPOSED } from './markers';
import { MARKER_TIMEOUT } from './markerCommands';
import { PROMPT_GRACE_MS, TabTerminal, type TerminalUi } from './tabTerminal';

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

function build(tab: TerminalTab, terminalUi: TerminalUi = ui) {
  const widget = new FakeWidget();
  const frames = new ManualFrames();
  const terminal = new TabTerminal(tab, { widget, ui: terminalUi, storage: new MemoryStorage(), scheduler: frames });
  return { widget, frames, terminal };
}

const typed = () => backend.calls.filter((c) => c.cmd === 'ssh_send_cmd');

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

  describe('types commands only at a shell prompt', () => {
    const operations: [string, (t: TabTerminal) => Promise<unknown>, string][] = [
      ['the folder probe', (t) => t.probeRemoteCwd(), MARKER_TIMEOUT.CWD],
      ['a remote command', (t) => t.runRemoteShell('rm -f -- x'), MARKER_TIMEOUT.SH],
      ['the move of an upload', (t) => t.moveIntoCwd('/tmp/.quon-upload-x', 'a.txt', 3), MARKER_TIMEOUT.MOVE],
      ['the packing of a download', (t) => t.packRemoteSource('/srv/data'), MARKER_TIMEOUT.PACK],
    ];
    const screens = [
      ['vim on the alternate screen', { alternateScreen: true, bracketedPaste: false, bracketedPasteSeen: false }],
      ['bash running sleep (bracketed paste off again)', { alternateScreen: false, bracketedPaste: false, bracketedPasteSeen: true }],
    ] as const;

    for (const [screen, modes] of screens) {
      it.each(operations)(`with ${screen}, %s fails at once and types nothing`, async (_what, run, message) => {
        const tab = remoteTab('s1');
        tab.status = 'connected';
        const { widget, terminal } = build(tab);
        await settle();
        widget.modes = { ...modes };
        await expect(run(terminal)).rejects.toThrow(message);
        expect(typed()).toEqual([]);
        expect(vi.getTimerCount()).toBe(0);
        terminal.dispose();
      });
    }

    it('a refused request leaves the one still running alone', async () => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, terminal } = build(tab);
      await settle();
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const first = terminal.runRemoteShell('sleep 5');
      let firstError = '';
      first.catch((e: Error) => (firstError = e.message));
      widget.modes.bracketedPaste = false;
      await expect(terminal.runRemoteShell('true')).rejects.toThrow(MARKER_TIMEOUT.SH);
      await settle();
      expect(firstError).toBe('');
      expect(typed()).toHaveLength(1);
      terminal.dispose();
    });

    it('right after a reply of ours, the next command waits for the prompt that follows it', async () => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, frames, terminal } = build(tab);
      await settle();
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const move = terminal.moveIntoCwd('/tmp/.quon-upload-a', 'a.txt', 0);
      await settle();
      const token = /printf '__QUON_MOVE__%s__%s__%s__\\n' '([^']+)'/.exec(String((typed()[0]!.args as { data: string }).data))![1];
      // The command runs: bracketed paste is off until the next prompt.
      widget.modes.bracketedPaste = false;
      output('s1', `__QUON_MOVE__${token}__0__3__\r\n`);
      await expect(move).resolves.toEqual({ status: 0, size: 3 });

      const next = terminal.moveIntoCwd('/tmp/.quon-upload-b', 'b.txt', 0);
      await settle();
      expect(typed()).toHaveLength(1);
      widget.modes.bracketedPaste = true;
      output('s1', '$ ');
      frames.frame();
      await settle();
      expect(typed()).toHaveLength(2);
      expect(String((typed()[1]!.args as { data: string }).data)).toContain('b.txt');
      terminal.dispose();
      await expect(next).rejects.toThrow();
    });

    it('long after the last reply, a shell away from its prompt is refused without waiting', async () => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, terminal } = build(tab);
      await settle();
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const sh = terminal.runRemoteShell('true');
      await settle();
      const token = /'([0-9a-f-]{36})'/.exec(String((typed()[0]!.args as { data: string }).data))![1];
      widget.modes.bracketedPaste = false;
      output('s1', `__QUON_SH__${token}__0__\r\n`);
      await expect(sh).resolves.toBe(0);
      const later = Date.now() + PROMPT_GRACE_MS + 1;
      const clock = vi.spyOn(Date, 'now').mockReturnValue(later);
      await expect(terminal.probeRemoteCwd()).rejects.toThrow(MARKER_TIMEOUT.CWD);
      expect(typed()).toHaveLength(1);
      clock.mockRestore();
      terminal.dispose();
    });

    it('an upload into vim uploads nothing, writes nothing on its screen and says so at once', async () => {
      const errors: string[] = [];
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, frames, terminal } = build(tab, { ...ui, error: (m) => errors.push(m) });
      await settle();
      frames.frame();
      const screen = widget.screen;
      widget.modes = { alternateScreen: true, bracketedPaste: false, bracketedPasteSeen: true };
      await terminal.uploadLocalPaths(['/home/me/a.txt']);
      frames.frame();
      expect(errors).toEqual([`上传失败：${MARKER_TIMEOUT.MOVE}`]);
      expect(backend.calls.map((c) => c.cmd)).not.toContain('expand_upload_sources');
      expect(backend.calls.map((c) => c.cmd)).not.toContain('ssh_upload_file');
      expect(widget.screen).toBe(screen);
      terminal.dispose();
    });

    it('a new session after one that ended inside vim starts on the normal screen', async () => {
      const tab = remoteTab('s1');
      const { widget, frames, terminal } = build(tab);
      await settle();
      widget.modes.alternateScreen = true;
      tab.sessionId = 's2';
      await settle();
      frames.frame();
      expect(widget.screen).toMatch(/\x1b\[\?1049l\x1b\[\?2004l.*Connecting to/);
      terminal.dispose();
    });
  });
});
