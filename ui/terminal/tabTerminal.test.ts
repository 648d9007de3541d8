import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import { MemoryStorage, STORAGE_KEYS } from '../storage';
import type { TerminalTab } from '../workspace/model';
import { FakeWidget, ManualFrames } from './fakeWidget';
import { TERMINAL_DISPOSED } from './markers';
import { MARKER_TIMEOUT } from './markerCommands';
import { COPY_ON_SELECT_DELAY_MS, NATIVE_PASTE_WAIT_MS } from './contrib/clipboardMenu';
import { PROMPT_GRACE_MS } from './promptWait';
import { TabTerminal, type TabTerminalDeps, type TerminalUi } from './tabTerminal';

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

/** Lets the page's acknowledgement batch go out and answers the total per session. */
async function acked(): Promise<Record<string, number>> {
  await vi.advanceTimersByTimeAsync(50);
  const total: Record<string, number> = {};
  for (const frame of backend.acks) {
    for (const [id, n] of Object.entries(frame)) total[id] = (total[id] ?? 0) + n;
  }
  return total;
}

function build(tab: TerminalTab, terminalUi: TerminalUi = ui, more: Partial<TabTerminalDeps> = {}) {
  const widget = new FakeWidget();
  const frames = new ManualFrames();
  const terminal = new TabTerminal(tab, { widget, ui: terminalUi, storage: new MemoryStorage(), scheduler: frames, ...more });
  return { widget, frames, terminal };
}

/** A clipboard in memory that can refuse to be read. */
function memoryClipboard(text = '') {
  const c = {
    text,
    readable: true,
    writeText: async (t: string) => {
      c.text = t;
    },
    readText: async () => {
      if (!c.readable) throw new Error('denied');
      return c.text;
    },
  };
  return c;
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
    expect(widget.font).toEqual({ fontSize: 15, lineHeight: 1.1 });
    expect((await acked()).s1).toBe('before while hidden'.length);
    terminal.dispose();
  });

  it('a hidden tab that reconnects moves to the new session and tells it the size it had', async () => {
    const tab = remoteTab('s1');
    const { widget, frames, terminal } = build(tab);
    const pane = host('pane');
    terminal.attach(pane, 14);
    terminal.detach(pane);
    tab.sessionId = 's2';
    // The tab's watchers run in Vue's next flush.
    await nextTick();
    expect(backend.listenerCount).toBe(4);
    output('s1', 'OLD');
    output('s2', 'new');
    frames.frame();
    expect(widget.screen).not.toContain('OLD');
    expect(widget.screen.match(/Connecting to/g)).toHaveLength(2);
    await vi.waitFor(() =>
      expect(resizes()).toEqual([
        { sessionId: 's1', cols: 100, rows: 30 },
        { sessionId: 's2', cols: 100, rows: 30 },
      ]),
    );
    terminal.dispose();
  });

  it('after the page reconnects, output sent again is shown once and acknowledged to the new connection as it was sent', async () => {
    const tab = remoteTab('s1');
    const { widget, frames, terminal } = build(tab);
    frames.frame();
    const placed = (data: string, position: number) =>
      backend.emit('ssh-output', { sessionId: 's1', data, position });
    placed('hello ', 0);
    frames.frame();
    // Gathered for the next frame, which comes only after the connection broke.
    placed('wor', 6);
    expect((await acked()).s1).toBe('hello '.length);
    const firstConnection = backend.acks.length;

    backend.connectionNumber = 2;
    frames.frame();
    // The backend sends again all it was not acknowledged (what the page had, and what was lost).
    placed('world', 6);
    placed('!', 11);
    frames.frame();
    expect(widget.screen.endsWith('\r\nhello world!')).toBe(true);
    expect(widget.screen.match(/wor/g)).toHaveLength(1);
    await acked();
    const second = backend.acks.slice(firstConnection).flatMap((frame) => Object.entries(frame));
    expect(second.every(([id]) => id === 's1')).toBe(true);
    expect(second.reduce((sum, [, n]) => sum + n, 0)).toBe('world!'.length);
    terminal.dispose();
  });

  it('a pane that changes size fits the widget, tells the backend and draws every row again', async () => {
    const tab = remoteTab('s1');
    const { widget, terminal } = build(tab);
    terminal.resized();
    expect(widget.refreshed).toBe(0);
    const pane = host('pane');
    terminal.attach(pane, 14);
    widget.fitted = { cols: 140, rows: 30 };
    terminal.resized();
    expect(widget.refreshed).toBe(1);
    expect(resizes().at(-1)).toEqual({ sessionId: 's1', cols: 140, rows: 30 });
    // Same size: nothing to tell the backend, but the rows are drawn again all the same.
    terminal.resized();
    expect(widget.refreshed).toBe(2);
    expect(resizes()).toHaveLength(2);
    terminal.dispose();
  });

  it('keys go to the session only while the tab is connected', async () => {
    const tab = remoteTab('s1');
    const { widget, terminal } = build(tab);
    widget.type('ls\r');
    tab.status = 'connected';
    widget.type('pwd\r');
    expect(backend.calls.filter((c) => c.cmd === 'ssh_send_cmd').map((c) => c.args)).toEqual([
      { sessionId: 's1', data: 'pwd\r' },
    ]);
    terminal.dispose();
  });

  it('dispose ends subscriptions, watchers, pending requests, timers and the widget', async () => {
    const tab = remoteTab('s1');
    tab.status = 'connected';
    const { widget, frames, terminal } = build(tab);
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
    await nextTick();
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
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const first = terminal.runRemoteShell('sleep 5');
      widget.modes.bracketedPaste = false;
      await expect(terminal.runRemoteShell('true')).rejects.toThrow(MARKER_TIMEOUT.SH);
      expect(typed()).toHaveLength(1);
      // Still waiting for its reply: only the end of the terminal fails it.
      terminal.dispose();
      await expect(first).rejects.toThrow(TERMINAL_DISPOSED);
    });

    it('right after a reply of ours, the next command waits for the prompt that follows it', async () => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, frames, terminal } = build(tab);
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const move = terminal.moveIntoCwd('/tmp/.quon-upload-a', 'a.txt', 0);
      const token = /printf '__QUON_MOVE__%s__%s__%s__\\n' '([^']+)'/.exec(String((typed()[0]!.args as { data: string }).data))![1];
      // The command runs: bracketed paste is off until the next prompt.
      widget.modes.bracketedPaste = false;
      output('s1', `__QUON_MOVE__${token}__0__3__\r\n`);
      await expect(move).resolves.toEqual({ status: 0, size: 3 });

      const next = terminal.moveIntoCwd('/tmp/.quon-upload-b', 'b.txt', 0);
      // Well within the grace: still waiting for the prompt.
      await vi.advanceTimersByTimeAsync(PROMPT_GRACE_MS / 3);
      expect(typed()).toHaveLength(1);
      widget.modes.bracketedPaste = true;
      output('s1', '$ ');
      frames.frame();
      await vi.waitFor(() => expect(typed()).toHaveLength(2));
      expect(String((typed()[1]!.args as { data: string }).data)).toContain('b.txt');
      terminal.dispose();
      await expect(next).rejects.toThrow();
    });

    it('long after the last reply, a shell away from its prompt is refused without waiting', async () => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { widget, terminal } = build(tab);
      widget.modes = { alternateScreen: false, bracketedPaste: true, bracketedPasteSeen: true };
      const sh = terminal.runRemoteShell('true');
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
      frames.frame();
      const screen = widget.screen;
      widget.modes = { alternateScreen: true, bracketedPaste: false, bracketedPasteSeen: true };
      await terminal.transfers.uploadLocalPaths(['/home/me/a.txt']);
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
      widget.modes.alternateScreen = true;
      tab.sessionId = 's2';
      await nextTick();
      frames.frame();
      expect(widget.screen).toMatch(/\x1b\[\?1049l\x1b\[\?2004l.*Connecting to/);
      terminal.dispose();
    });
  });

  describe('keys, clipboard, the right-click menu and search', () => {
    async function connected(more: Partial<TabTerminalDeps> = {}, terminalUi: TerminalUi = ui) {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const built = build(tab, terminalUi, more);
      built.terminal.attach(host('pane'), 14);
      return { tab, ...built };
    }

    it('Ctrl+Shift+C copies the selection and sends nothing; Ctrl+C still reaches the shell', async () => {
      const clipboard = memoryClipboard();
      const { widget, terminal } = await connected({ clipboard });
      widget.select('selected text');
      expect(widget.key({ key: 'C', code: 'KeyC', ctrlKey: true, shiftKey: true })).toBe(false);
      await vi.waitFor(() => expect(clipboard.text).toBe('selected text'));
      expect(widget.key({ key: 'c', code: 'KeyC', ctrlKey: true })).toBe(true);
      terminal.dispose();
    });

    it('a paste key lets the browser paste by itself, and reads the clipboard only when it did not', async () => {
      const clipboard = memoryClipboard('line one\nline two');
      const { widget, terminal } = await connected({ clipboard });
      expect(widget.key({ key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true })).toBe(false);
      widget.nativePaste('from the browser');
      await vi.advanceTimersByTimeAsync(NATIVE_PASTE_WAIT_MS);
      expect(widget.pasted).toEqual(['from the browser']);

      expect(widget.key({ key: 'Insert', code: 'Insert', shiftKey: true })).toBe(false);
      await vi.advanceTimersByTimeAsync(NATIVE_PASTE_WAIT_MS);
      expect(widget.pasted).toEqual(['from the browser', 'line one\nline two']);
      // Pasted text is typed input: it goes to the session.
      expect(typed().map((c) => (c.args as { data: string }).data).join('')).toContain('line one');
      terminal.dispose();
    });

    it('keys of the tab list go to the workspace, never to the shell', async () => {
      const actions: string[] = [];
      const { widget, terminal } = await connected({ tabKeys: (a) => actions.push(a) });
      for (const key of [
        { key: 'T', code: 'KeyT', ctrlKey: true, shiftKey: true },
        { key: 'W', code: 'KeyW', ctrlKey: true, shiftKey: true },
        { key: 'Tab', code: 'Tab', ctrlKey: true },
        { key: 'PageUp', code: 'PageUp', ctrlKey: true },
      ]) {
        expect(widget.key(key)).toBe(false);
      }
      expect(actions).toEqual(['new-tab', 'close-tab', 'next-tab', 'previous-tab']);
      expect(typed()).toEqual([]);
      terminal.dispose();
    });

    it('the menu offers copy only with a selection; clear touches the screen only; paste refused says why', async () => {
      const warnings: string[] = [];
      const clipboard = memoryClipboard('pasted');
      const { widget, terminal } = await connected({ clipboard }, { ...ui, warn: (m) => warnings.push(m) });
      terminal.clipboard.openMenu(100, 100, { width: 800, height: 600 });
      expect(terminal.cards.menu).toMatchObject({ open: true, canCopy: false });
      widget.select('abc');
      terminal.clipboard.openMenu(100, 100, { width: 800, height: 600 });
      expect(terminal.cards.menu.canCopy).toBe(true);
      await terminal.clipboard.menuAction('copy');
      expect(clipboard.text).toBe('abc');
      expect(terminal.cards.menu.open).toBe(false);
      await terminal.clipboard.menuAction('clear');
      expect(widget.cleared).toBe(1);
      await terminal.clipboard.menuAction('select-all');
      expect(widget.selection()).toBe(widget.screen);
      clipboard.readable = false;
      await terminal.clipboard.menuAction('paste');
      expect(warnings[0]).toMatch(/^无法读取剪贴板/);
      expect(typed()).toEqual([]);
      terminal.dispose();
    });

    it('"选中即复制" is kept in storage and copies a selection once it rests', async () => {
      const clipboard = memoryClipboard();
      const storage = new MemoryStorage();
      const { widget, terminal } = await connected({ clipboard, storage });
      widget.select('not copied');
      await vi.advanceTimersByTimeAsync(COPY_ON_SELECT_DELAY_MS);
      expect(clipboard.text).toBe('');
      await terminal.clipboard.menuAction('copy-on-select');
      expect(storage.getItem('quonSsh:copyOnSelect:v1')).toBe('1');
      widget.select('dragging');
      widget.select('dragged over');
      await vi.advanceTimersByTimeAsync(COPY_ON_SELECT_DELAY_MS);
      expect(clipboard.text).toBe('dragged over');
      terminal.dispose();
    });

    it('Ctrl+Shift+F opens the search bar; its text is found with every match counted, and closing clears it', async () => {
      const { widget, frames, terminal } = await connected();
      output('s1', 'error one\r\nok\r\nError two\r\n');
      frames.frame();
      expect(widget.key({ key: 'F', code: 'KeyF', ctrlKey: true, shiftKey: true })).toBe(false);
      expect(terminal.cards.search).toMatchObject({ open: true, focusRequest: 1 });
      terminal.cards.search.term = 'error';
      terminal.search.find();
      expect(widget.searches.at(-1)).toEqual({ term: 'error', options: { caseSensitive: false, backwards: false } });
      expect(terminal.cards.search).toMatchObject({ index: 0, count: 1 });
      terminal.cards.search.caseSensitive = true;
      terminal.search.find(true);
      expect(widget.searches.at(-1)!.options).toEqual({ caseSensitive: true, backwards: true });
      terminal.search.close();
      expect(terminal.cards.search.open).toBe(false);
      expect(widget.searchCleared).toBe(1);
      terminal.dispose();
    });

    it('dispose ends what the contributions left running: copy and paste waits, the menu, the search bar', async () => {
      const clipboard = memoryClipboard('on the clipboard');
      const storage = new MemoryStorage();
      storage.setItem(STORAGE_KEYS.copyOnSelect, '1');
      const { widget, terminal } = await connected({ clipboard, storage });
      // The pane's resize call holds its time limit until the backend answers.
      await vi.waitFor(() => expect(vi.getTimerCount()).toBe(0));
      widget.select('resting');
      expect(widget.key({ key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true })).toBe(false);
      terminal.clipboard.openMenu(10, 10, { width: 800, height: 600 });
      terminal.search.open();
      terminal.dispose();
      expect(vi.getTimerCount()).toBe(0);
      expect(terminal.cards.menu.open).toBe(false);
      expect(terminal.cards.search.open).toBe(false);
      await vi.advanceTimersByTimeAsync(COPY_ON_SELECT_DELAY_MS + NATIVE_PASTE_WAIT_MS);
      expect(clipboard.text).toBe('on the clipboard');
      expect(widget.pasted).toEqual([]);
    });
  });

  describe('the drop hint over a pane', () => {
    const over = { type: 'over' as const, position: { x: 20, y: 20 }, paths: ['/home/me/a.txt'] };
    const frame = { left: 0, top: 0, right: 100, bottom: 100 };
    const changes: [string, (t: TabTerminal, tab: TerminalTab, pane: HTMLElement) => void][] = [
      ['the pane lets go of the terminal', (t, _tab, pane) => t.detach(pane)],
      ['the session is no longer connected', (_t, tab) => void (tab.status = 'reconnecting')],
      ['the tab moves on to a new session', (_t, tab) => void (tab.sessionId = 's2')],
    ];

    it.each(changes)('goes away when %s', async (_what, change) => {
      const tab = remoteTab('s1');
      tab.status = 'connected';
      const { terminal } = build(tab);
      const pane = host('pane');
      terminal.attach(pane, 14);
      terminal.transfers.handleFileDrop(over, frame, 1);
      expect(terminal.cards.dragOver).toBe(true);
      change(terminal, tab, pane);
      await nextTick();
      expect(terminal.cards.dragOver).toBe(false);
      terminal.dispose();
    });
  });
});
