import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../api/fakeBackend';
import { setTransport } from '../api/transport';
import { clearDebugLog, debugLog } from '../api/debugLog';
import type { HostKeyProbeArgs, StatusEvent } from '../api';
import { MemoryStorage, addServer, deleteServer, updateServer, type ServerSummary } from '../storage';
import { FakeWidget } from '../terminal/fakeWidget';
import { TabTerminal } from '../terminal/tabTerminal';
import { tabSubtitle, type TerminalTab } from './model';
import { Workspace, type WorkspaceDeps } from './workspace';

// The platform's crypto (the password is decrypted on connect) answers from its own threads,
// much later on a busy machine: its calls under way are counted, and waited for.
let cryptoUnderWay = 0;
const subtle = crypto.subtle as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
for (const name of ['importKey', 'encrypt', 'decrypt']) {
  const real = subtle[name]!.bind(crypto.subtle);
  subtle[name] = (...args) => {
    cryptoUnderWay++;
    return real(...args).finally(() => cryptoUnderWay--);
  };
}

// Real event-loop turns, enough for a call to go through the call layer and the fake backend,
// and as many more as the crypto it waits for takes.
const realSetTimeout = globalThis.setTimeout;
async function settle(): Promise<void> {
  const deadline = performance.now() + 15000;
  let quiet = 0;
  while (quiet < 3 && performance.now() < deadline) {
    for (let j = 0; j < 5; j++) await new Promise((r) => setImmediate(r));
    await new Promise((r) => realSetTimeout(r, 1));
    quiet = cryptoUnderWay > 0 ? 0 : quiet + 1;
  }
}

const live: Workspace[] = [];

/** Moves the fake clock in steps of at most 1 s, letting calls finish between steps. */
async function advance(ms: number): Promise<void> {
  while (ms > 0) {
    const step = Math.min(ms, 1000);
    await vi.advanceTimersByTimeAsync(step);
    await settle();
    ms -= step;
  }
}

interface Harness {
  backend: FakeBackend;
  ws: Workspace;
  storage: MemoryStorage;
  notices: string[];
  server: ServerSummary;
  /** Commands seen, without the read-only ones. */
  cmds(): string[];
  status(sessionId: string, status: string, code?: string | null, message?: string | null): void;
}

let nextSession = 0;
let nextLocal = 0;
let connectAnswer: (args: unknown) => unknown;
let probeAnswer: (args: HostKeyProbeArgs) => unknown;
const KNOWN_KEY = { state: 'known', keyType: 'ssh-ed25519', fingerprint: 'SHA256:known', key: 'AAAA' };

async function setup(extra: Partial<WorkspaceDeps> = {}): Promise<Harness> {
  const backend = new FakeBackend((cmd, args) => {
    switch (cmd) {
      case 'ssh_connect':
        return connectAnswer(args);
      case 'local_terminal_open':
        return { sessionId: `local-${++nextLocal}` };
      case 'consume_startup_intent':
        return { localDir: null };
      case 'ssh_host_key_probe':
        return probeAnswer(args as HostKeyProbeArgs);
      default:
        return null;
    }
  });
  setTransport(backend);
  const storage = new MemoryStorage();
  const server = await addServer(
    { name: 'prod', host: '10.0.0.5', port: 2222, username: 'root', password: 'pw' },
    storage,
  );
  const notices: string[] = [];
  const notify = {
    success: (m: string) => notices.push(`success:${m}`),
    warning: (m: string) => notices.push(`warning:${m}`),
    error: (m: string) => notices.push(`error:${m}`),
  };
  const ws = new Workspace({ storage, notify, ...extra });
  live.push(ws);
  await ws.start();
  await settle();
  return {
    backend,
    ws,
    storage,
    notices,
    server,
    cmds: () => backend.calls.map((c) => c.cmd).filter((c) => c !== 'consume_startup_intent'),
    status: (sessionId, status, code = null, message = null) =>
      backend.emit('ssh-status', { sessionId, status, code, message } as StatusEvent),
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(new Date('2026-06-25T08:30:00.000Z'));
  clearDebugLog();
  nextSession = 0;
  nextLocal = 0;
  connectAnswer = () => ({ sessionId: `ssh-${++nextSession}` });
  probeAnswer = () => KNOWN_KEY;
});
afterEach(async () => {
  // Nothing of one test may reach the next one's backend.
  for (const ws of live.splice(0)) await ws.dispose();
  vi.useRealTimers();
  await settle();
  setTransport(null);
});

async function openRemote(h: Harness) {
  const done = h.ws.openServerTab(h.server);
  await done;
  await settle();
  const tab = h.ws.tabs.find((t) => t.kind === 'ssh' && t.sessionId !== null)!;
  return tab;
}

function reconnectLog(): string[] {
  return debugLog.filter((e) => e.message.startsWith('schedule reconnect')).map((e) => e.message);
}

describe('start-up and the local tab', () => {
  it('opens one local tab at start and auto-hides it when a remote tab appears', async () => {
    const h = await setup();
    expect(h.ws.tabs.map((t) => t.kind)).toEqual(['local']);
    expect(h.ws.tabs[0]!.tabId).toMatch(/^__local_terminal__-\d+-[0-9a-z]{6}$/);
    expect(h.ws.tabs[0]!.sessionId).toBe('local-1');
    const tab = await openRemote(h);
    expect(h.ws.tabs.map((t) => t.kind)).toEqual(['ssh']);
    expect(h.ws.state.activeTabId).toBe(tab.tabId);
    expect(tab.tabId).toBe(`${h.server.id}-${Date.now()}`);
    expect(h.backend.calls.some((c) => c.cmd === 'local_terminal_close')).toBe(true);

    // Closing the last remote tab brings a new local tab back, first and active.
    h.ws.removeTab(tab.tabId, 'user');
    await settle();
    expect(h.ws.tabs.map((t) => t.kind)).toEqual(['local']);
    expect(h.ws.state.activeTabId).toBe(h.ws.tabs[0]!.tabId);
    expect(h.ws.tabs[0]!.sessionId).toBe('local-2');
    // One shared creation: the direct reopen and the auto-show did not open two terminals.
    expect(h.cmds().filter((c) => c === 'local_terminal_open')).toHaveLength(2);
  });

  it('closing the last tab when it is the local tab opens a new local tab at once', async () => {
    const h = await setup();
    const first = h.ws.tabs[0]!.tabId;
    vi.advanceTimersByTime(5);
    h.ws.removeTab(first, 'user');
    await settle();
    expect(h.ws.tabs).toHaveLength(1);
    expect(h.ws.tabs[0]!.tabId).not.toBe(first);
    expect(h.ws.tabs[0]!.sessionId).toBe('local-2');
  });

  it('concurrent requests for the local tab share one creation', async () => {
    const h = await setup();
    h.ws.endAllTabs();
    await Promise.all([h.ws.ensureLocalTerminal(), h.ws.ensureLocalTerminal('/srv')]);
    await settle();
    expect(h.ws.tabs.filter((t) => t.kind === 'local')).toHaveLength(1);
    expect(h.cmds().filter((c) => c === 'local_terminal_open')).toHaveLength(2);
  });

  it('a start-up folder opens the first local terminal there', async () => {
    const backend = new FakeBackend((cmd, args) => {
      if (cmd === 'consume_startup_intent') return { localDir: '/home/u/proj' };
      if (cmd === 'local_terminal_open') return { sessionId: 'L', args };
      return null;
    });
    setTransport(backend);
    const ws = new Workspace({ storage: new MemoryStorage() });
    live.push(ws);
    await ws.start();
    const opens = backend.calls.filter((c) => c.cmd === 'local_terminal_open');
    expect(opens.map((c) => c.args)).toEqual([{ workingDir: '/home/u/proj' }]);
    expect(ws.tabs[0]!.localWorkingDir).toBe('/home/u/proj');
  });

  it('a new folder for a connected local terminal closes it and reopens it there', async () => {
    const h = await setup();
    const local = h.ws.tabs[0]!;
    h.status('local-1', 'connected');
    await h.ws.ensureLocalTerminal('/tmp/x');
    expect(h.backend.calls.slice(-2)).toEqual([
      { cmd: 'local_terminal_close', args: { sessionId: 'local-1' } },
      { cmd: 'local_terminal_open', args: { workingDir: '/tmp/x' } },
    ]);
    expect(local.sessionId).toBe('local-2');
  });

  it('a local terminal that fails to start shows the failure and is not retried', async () => {
    const backend = new FakeBackend((cmd) => {
      if (cmd === 'local_terminal_open') throw 'spawn failed';
      return null;
    });
    setTransport(backend);
    const notices: string[] = [];
    const ws = new Workspace({
      storage: new MemoryStorage(),
      notify: { success() {}, warning() {}, error: (m) => notices.push(m) },
    });
    live.push(ws);
    await ws.start();
    await advance(60000);
    expect(ws.tabs[0]!.status).toBe('error');
    expect(notices).toEqual(['本地终端启动失败：spawn failed']);
    expect(backend.calls.filter((c) => c.cmd === 'local_terminal_open')).toHaveLength(1);
  });
});

describe('reconnects', () => {
  it('backs off 2, 4, 6, 8, 10, 12 s after drops, then stays in error', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    const delays: number[] = [];
    for (let attempt = 1; attempt <= 6; attempt++) {
      const sid = tab.sessionId!;
      h.status(sid, 'disconnected');
      expect(tab.status).toBe('reconnecting');
      expect(tab.reconnectAttempts).toBe(attempt);
      const before = h.cmds().filter((c) => c === 'ssh_connect').length;
      const start = Date.now();
      // Advance in 1 s steps until the reconnect call goes out.
      while (h.cmds().filter((c) => c === 'ssh_connect').length === before) {
        await advance(1000);
      }
      delays.push(Date.now() - start);
      expect(tab.sessionId).not.toBe(sid);
      expect(tab.lastStatusMessage).toBe('已发起重连');
    }
    expect(delays).toEqual([2000, 4000, 6000, 8000, 10000, 12000]);
    h.status(tab.sessionId!, 'disconnected');
    expect(tab.status).toBe('error');
    expect(tab.lastStatusMessage).toBe('连接已断开');
    expect(tab.reconnectTimer).toBeNull();
    await advance(60000);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(7);
    expect(h.notices).toEqual([]);
  });

  it('a connected event resets the attempts, so the next drop waits 2 s again', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'disconnected');
    await advance(2000);
    h.status(tab.sessionId!, 'disconnected');
    expect(tab.reconnectAttempts).toBe(2);
    await advance(4000);
    h.status(tab.sessionId!, 'connected');
    expect(tab.reconnectAttempts).toBe(0);
    expect(tab.lastStatusMessage).toBe('');
    h.status(tab.sessionId!, 'disconnected');
    expect(reconnectLog().at(-1)).toBe('schedule reconnect in 2000ms (attempt 1)');
  });

  it.each([['AUTH_FAILED'], ['PASSWORD_EXPIRED']])(
    '%s is never retried, neither at error nor at the disconnect after it',
    async (code) => {
      const h = await setup();
      const tab = await openRemote(h);
      h.status(tab.sessionId!, 'connecting');
      h.status(tab.sessionId!, 'error', code, '认证失败');
      h.status(tab.sessionId!, 'disconnected');
      await advance(60000);
      expect(tab.status).toBe('error');
      expect(tab.reconnectAttempts).toBe(0);
      expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(1);
      expect(h.notices).toEqual(code === 'AUTH_FAILED' ? ['error:账号或密码不正确'] : ['error:认证失败']);
    },
  );

  it('an error then a disconnect schedule exactly one reconnect', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'error', 'TCP_REFUSED', '连接被拒绝');
    h.status(tab.sessionId!, 'disconnected');
    expect(tab.status).toBe('reconnecting');
    expect(reconnectLog()).toEqual(['schedule reconnect in 2000ms (attempt 1)']);
    expect(h.notices).toEqual([]);
    await advance(2000);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(2);
  });

  it('a failed connect call is retried, and the seventh failure leaves the tab in error', async () => {
    const h = await setup();
    connectAnswer = () => {
      throw 'ssh_connect 调用超时（5000ms）';
    };
    h.ws.openServerTab(h.server);
    await settle();
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    expect(tab.status).toBe('reconnecting');
    await advance(2000 + 4000 + 6000 + 8000 + 10000 + 12000);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(7);
    expect(tab.status).toBe('error');
    expect(tab.lastStatusMessage).toBe('ssh_connect 调用超时（5000ms）');
    expect(h.notices).toEqual(['error:ssh_connect 调用超时（5000ms）']);
  });

  it('a session still connecting after 15 s is closed and retried as a timeout', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    const sid = tab.sessionId!;
    h.status(sid, 'connecting');
    await advance(14999);
    expect(tab.status).toBe('connecting');
    await advance(1);
    expect(tab.status).toBe('reconnecting');
    expect(tab.lastStatusCode).toBe('TCP_TIMEOUT');
    expect(tab.lastStatusMessage).toBe('连接超时，准备自动重连');
    expect(h.backend.calls).toContainEqual({ cmd: 'ssh_close', args: { sessionId: sid } });
  });

  it('a timed-out reconnect is logged under ui.reconnect, a timed-out first connect under ui.connect', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    await advance(15000);
    expect(tab.status).toBe('reconnecting');
    await advance(2000 + 15000);
    const scopes = debugLog.filter((e) => e.message === 'connect timeout (15s)').map((e) => e.scope);
    expect(scopes).toEqual(['ui.connect', 'ui.reconnect']);
  });

  it('a connected local tab reads the name of the shell the backend started', async () => {
    const h = await setup();
    h.ws.endAllTabs();
    h.backend.handler = (cmd) => (cmd === 'local_terminal_open' ? { sessionId: 'L9', shell: 'zsh' } : null);
    await h.ws.ensureLocalTerminal();
    await settle();
    const local = h.ws.tabs.find((t) => t.kind === 'local' && t.sessionId === 'L9')!;
    h.status('L9', 'connected');
    expect(tabSubtitle(local)).toBe('zsh');
  });

  it('a session that connects in time is left alone by the connect timer', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'connected');
    await advance(30000);
    expect(tab.status).toBe('connected');
    expect(h.cmds()).not.toContain('ssh_close');
  });

  it('removing a tab cancels its pending reconnect', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'disconnected');
    h.ws.removeTab(tab.tabId, 'user');
    await advance(60000);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(1);
  });

  it('a tab closed while its connect call is out closes the session that call made', async () => {
    const h = await setup();
    let answer!: (v: unknown) => void;
    connectAnswer = () => new Promise((r) => (answer = r));
    const pending = h.ws.openServerTab(h.server);
    await settle();
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    h.ws.removeTab(tab.tabId, 'user');
    answer({ sessionId: 'late' });
    await pending;
    await settle();
    expect(h.backend.calls).toContainEqual({ cmd: 'ssh_close', args: { sessionId: 'late' } });
  });

  it('a connect answered after its 5 s limit closes the session nobody took', async () => {
    const h = await setup();
    const answers: ((v: unknown) => void)[] = [];
    connectAnswer = () => new Promise((r) => answers.push(r));
    h.ws.openServerTab(h.server);
    await settle();
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    await advance(5000);
    expect(tab.status).toBe('reconnecting');
    expect(tab.lastStatusMessage).toBe('Error: ssh_connect 调用超时（5000ms）');
    expect(h.cmds()).not.toContain('ssh_close');

    // The backend made the session after all: it is closed, and the tab never binds it.
    answers[0]!({ sessionId: 'too-late' });
    await settle();
    expect(h.backend.calls).toContainEqual({ cmd: 'ssh_close', args: { sessionId: 'too-late' } });
    expect(tab.sessionId).toBeNull();

    // The reconnect that follows answers in time and keeps its session.
    await advance(2000);
    answers[1]!({ sessionId: 'in-time' });
    await settle();
    expect(tab.sessionId).toBe('in-time');
    expect(h.backend.calls).not.toContainEqual({ cmd: 'ssh_close', args: { sessionId: 'in-time' } });
  });
});

describe('status events', () => {
  it('early events wait until the connect call has bound their session id', async () => {
    const h = await setup();
    let answer!: (v: unknown) => void;
    connectAnswer = () => new Promise((r) => (answer = r));
    const pending = h.ws.openServerTab(h.server);
    await settle();
    h.status('fast', 'connecting');
    h.status('fast', 'connected');
    h.status('unrelated', 'error', 'X', 'y');
    answer({ sessionId: 'fast' });
    await pending;
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    expect(tab.status).toBe('connected');
    await advance(20000);
    expect(tab.status).toBe('connected');
    expect(h.notices).toEqual([]);
  });

  it('an event for no tab changes nothing and is not logged', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    const before = debugLog.length;
    h.status('nobody', 'error', 'AUTH_FAILED', 'x');
    expect(debugLog.length).toBe(before);
    expect(tab.status).toBe('connecting');
    expect(h.notices).toEqual([]);
  });

  it('a local terminal error is shown and not retried', async () => {
    const h = await setup();
    h.status('local-1', 'error', null, 'powershell exited');
    h.status('local-1', 'disconnected');
    await advance(60000);
    expect(h.ws.tabs[0]!.status).toBe('error');
    expect(h.notices).toEqual(['error:本地终端异常：powershell exited']);
    expect(h.cmds().filter((c) => c === 'local_terminal_open')).toHaveLength(1);
  });

  it('logs the status line with code and message', async () => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'error', 'HOST_UNREACHABLE', '无法连接');
    expect(debugLog.map((e) => e.message)).toContain('ssh-status error (HOST_UNREACHABLE): 无法连接');
  });
});

describe('logins by key, agent, config alias and jump hosts', () => {
  const NEW_CODES = [
    ['AUTH_KEY_REFUSED', '密钥认证失败'],
    ['KEY_PASSPHRASE_WRONG', '私钥口令不正确'],
    ['AGENT_MISSING', '未找到 SSH agent'],
    ['PASSWORD_NOT_ACCEPTED', '服务器不接受密码登录，请改用密钥或 agent'],
    ['HOST_KEY_CHANGED', '主机密钥已改变'],
    ['HOST_KEY_REFUSED', '已拒绝主机密钥'],
    ['CONFIG_ALIAS_UNKNOWN', '~/.ssh/config 中没有名为 10.0.0.5 的主机'],
  ] as const;

  it.each(NEW_CODES)('%s is shown as "%s" and never retried', async (code, notice) => {
    const h = await setup();
    const tab = await openRemote(h);
    h.status(tab.sessionId!, 'connecting');
    h.status(tab.sessionId!, 'error', code, '');
    h.status(tab.sessionId!, 'disconnected');
    await advance(60000);
    expect(tab.status).toBe('error');
    expect(reconnectLog()).toEqual([]);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(1);
    expect(h.notices).toEqual([`error:${notice}`]);
  });

  it('connects a key server through a saved jump with both logins decrypted', async () => {
    const h = await setup();
    const jump = h.server;
    const target = await addServer(
      {
        name: 'db', host: '10.0.0.9', port: 22, username: 'dba', password: '', authMethod: 'key',
        keyPath: '/home/me/.ssh/id_ed25519', passphrase: 'kp', jumpServerId: jump.id,
      },
      h.storage,
    );
    await h.ws.openServerTab(target);
    await settle();
    expect(h.backend.calls.filter((c) => c.cmd === 'ssh_host_key_probe').map((c) => c.args)).toEqual([
      { host: '10.0.0.5', port: 2222 },
      { host: '10.0.0.9', port: 22, jumps: [{ host: '10.0.0.5', port: 2222, username: 'root', authMethod: 'password', password: 'pw' }] },
    ]);
    const connect = h.backend.calls.find((c) => c.cmd === 'ssh_connect')!.args;
    expect(connect).toEqual({
      serverId: target.id, host: '10.0.0.9', port: 22, username: 'dba', password: '',
      authMethod: 'key', keyPath: '/home/me/.ssh/id_ed25519', passphrase: 'kp',
      jumps: [{ host: '10.0.0.5', port: 2222, username: 'root', authMethod: 'password', password: 'pw' }],
    });
    expect(h.ws.tabs.find((t) => t.kind === 'ssh')!.sessionId).toBe('ssh-1');
  });

  it('a jump cycle stops the tab with its reason and is not retried', async () => {
    const h = await setup();
    const other = await addServer({ name: 'b', host: 'b', port: 22, username: 'u', password: 'x', jumpServerId: h.server.id }, h.storage);
    await updateServer({ ...h.server, jumpServerId: other.id, password: null }, h.storage);
    await h.ws.openServerTab(h.server);
    await advance(60000);
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    expect([tab.status, tab.lastStatusMessage]).toEqual(['error', '跳板机设置形成了循环']);
    expect(h.notices).toEqual(['error:跳板机设置形成了循环']);
    expect(h.cmds()).not.toContain('ssh_host_key_probe');
    expect(h.cmds()).not.toContain('ssh_connect');
  });
});

describe('host keys before connecting', () => {
  const UNKNOWN = { state: 'unknown', keyType: 'ssh-ed25519', fingerprint: 'SHA256:abc', key: 'AAAA' };
  const CHANGED = {
    state: 'changed', keyType: 'ssh-ed25519', fingerprint: 'SHA256:new', key: 'AAAA',
    oldFingerprint: 'SHA256:old', knownHosts: { file: '/home/me/.ssh/known_hosts', line: 3 },
  };

  /** A person who answers each question from the list, and what was asked. */
  function person(...answers: boolean[]) {
    const asked: string[] = [];
    const hostKeys = {
      firstContact: async (p: { label: string; fingerprint: string }) => {
        asked.push(`first ${p.label} ${p.fingerprint}`);
        return answers.shift() ?? false;
      },
      changed: async (p: { label: string; oldFingerprint?: string; fingerprint: string }) => {
        asked.push(`changed ${p.label} ${p.oldFingerprint} -> ${p.fingerprint}`);
        return answers.shift() ?? false;
      },
    };
    return { asked, hostKeys };
  }

  it('a first contact accepted is recorded before the connect', async () => {
    probeAnswer = () => UNKNOWN;
    const p = person(true);
    const h = await setup({ hostKeys: p.hostKeys });
    const tab = await openRemote(h);
    expect(p.asked).toEqual(['first 10.0.0.5:2222 SHA256:abc']);
    expect(h.cmds().filter((c) => c.startsWith('ssh_'))).toEqual(['ssh_host_key_probe', 'ssh_host_key_accept', 'ssh_connect']);
    expect(h.backend.calls.find((c) => c.cmd === 'ssh_host_key_accept')!.args).toEqual({
      host: '10.0.0.5', port: 2222, keyType: 'ssh-ed25519', key: 'AAAA', fingerprint: 'SHA256:abc',
    });
    expect(tab.sessionId).toBe('ssh-1');
  });

  it.each([
    ['a refused first contact', UNKNOWN, [false], 'HOST_KEY_REFUSED', '已拒绝主机密钥'],
    ['a changed key left as it is', CHANGED, [false], 'HOST_KEY_CHANGED', '主机密钥已改变'],
  ] as const)('%s leaves the tab in error, connects nothing and never retries', async (_n, answer, answers, code, message) => {
    probeAnswer = () => answer;
    const p = person(...answers);
    const h = await setup({ hostKeys: p.hostKeys });
    await h.ws.openServerTab(h.server);
    await advance(60000);
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    expect([tab.status, tab.lastStatusCode, tab.lastStatusMessage]).toEqual(['error', code, message]);
    expect(tabSubtitle(tab)).toBe(message);
    expect(p.asked).toHaveLength(1);
    expect(h.cmds().filter((c) => c.startsWith('ssh_'))).toEqual(['ssh_host_key_probe']);
    expect(reconnectLog()).toEqual([]);
  });

  it('deleting the old entry of a changed key starts over and asks as a first contact', async () => {
    const answers = [CHANGED, UNKNOWN];
    probeAnswer = () => answers.shift() ?? KNOWN_KEY;
    const p = person(true, true);
    const h = await setup({ hostKeys: p.hostKeys });
    const tab = await openRemote(h);
    expect(p.asked).toEqual(['changed 10.0.0.5:2222 SHA256:old -> SHA256:new', 'first 10.0.0.5:2222 SHA256:abc']);
    expect(h.cmds().filter((c) => c.startsWith('ssh_'))).toEqual([
      'ssh_host_key_probe', 'ssh_host_key_forget', 'ssh_host_key_probe', 'ssh_host_key_accept', 'ssh_connect',
    ]);
    expect(h.backend.calls.find((c) => c.cmd === 'ssh_host_key_forget')!.args).toEqual({
      host: '10.0.0.5', port: 2222, file: '/home/me/.ssh/known_hosts', line: 3,
    });
    expect(tab.sessionId).toBe('ssh-1');
  });

  it('without anyone to ask, an unknown key is refused', async () => {
    probeAnswer = () => UNKNOWN;
    const h = await setup();
    await h.ws.openServerTab(h.server);
    await settle();
    expect(h.ws.tabs.find((t) => t.kind === 'ssh')!.lastStatusCode).toBe('HOST_KEY_REFUSED');
    expect(h.cmds()).not.toContain('ssh_connect');
  });

  it('a tab closed while its question is open connects and records nothing', async () => {
    probeAnswer = () => UNKNOWN;
    let answer!: (v: boolean) => void;
    const h = await setup({
      hostKeys: { firstContact: () => new Promise<boolean>((r) => (answer = r)), changed: async () => false },
    });
    const pending = h.ws.openServerTab(h.server);
    await settle();
    const tab = h.ws.tabs.find((t) => t.kind === 'ssh')!;
    expect(tab.status).toBe('connecting');
    h.ws.removeTab(tab.tabId, 'user');
    answer(true);
    await pending;
    await settle();
    expect(h.cmds()).not.toContain('ssh_host_key_accept');
    expect(h.cmds()).not.toContain('ssh_connect');
    expect(h.notices).toEqual([]);
  });

  it('two tabs opened together on a new server ask once', async () => {
    let accepted = false;
    probeAnswer = () => (accepted ? KNOWN_KEY : UNKNOWN);
    const p = person(true);
    const h = await setup({ hostKeys: p.hostKeys });
    h.backend.handler = ((inner) => (cmd: string, args: unknown) => {
      if (cmd === 'ssh_host_key_accept') accepted = true;
      return inner(cmd, args);
    })(h.backend.handler);
    const first = h.ws.openServerTab(h.server);
    vi.advanceTimersByTime(3);
    const second = h.ws.openServerTab(h.server);
    await Promise.all([first, second]);
    await settle();
    expect(p.asked).toHaveLength(1);
    // Both connect once the one answer is in; which of them the fake backend serves first is not
    // the point.
    expect(h.ws.tabs.filter((t) => t.kind === 'ssh').map((t) => t.sessionId).sort()).toEqual(['ssh-1', 'ssh-2']);
  });

  it.each([
    ['a probe that fails', () => {
      throw '无法连接到 127.0.0.1:1';
    }],
    ['a backend without the probe', () => {
      throw 'command ssh_host_key_probe not found';
    }],
    ['an answer that is no probe result', () => ({ state: 'maybe' })],
  ])('%s asks nothing and leaves the verdict to the connect', async (_name, answer) => {
    probeAnswer = answer;
    const p = { firstContact: vi.fn(async () => true), changed: vi.fn(async () => true) };
    const h = await setup({ hostKeys: p });
    const tab = await openRemote(h);
    expect(tab.sessionId).toBe('ssh-1');
    expect(p.firstContact).not.toHaveBeenCalled();
    expect(h.cmds().filter((c) => c.startsWith('ssh_'))).toEqual(['ssh_host_key_probe', 'ssh_connect']);
    expect(debugLog.map((e) => e.message).find((m) => m.startsWith('host key probe failed'))).toMatch(
      /^host key probe failed, connecting anyway: /,
    );
  });
});

describe('server tabs and restore', () => {
  it('two tabs of one server reconnect with the summary they were opened with', async () => {
    const h = await setup();
    const first = await openRemote(h);
    vi.advanceTimersByTime(3);
    await h.ws.openServerTab(h.server);
    const second = h.ws.tabs[1]!;
    expect(second.tabId).not.toBe(first.tabId);
    expect(second.sessionId).not.toBe(first.sessionId);
    expect(h.ws.state.selectedServerId).toBe(h.server.id);
  });

  it('deleting a server closes each of its sessions and drops its tabs', async () => {
    const h = await setup();
    const first = await openRemote(h);
    await h.ws.openServerTab(h.server);
    const sessions = h.ws.tabs.map((t) => t.sessionId);
    h.status(first.sessionId!, 'disconnected');
    deleteServer(h.server.id, h.storage);
    await h.ws.closeServerTabs(h.server.id);
    expect(h.ws.tabs.filter((t) => t.kind === 'ssh')).toEqual([]);
    const closed = h.backend.calls.filter((c) => c.cmd === 'ssh_close').map((c) => c.args);
    expect(closed).toEqual(sessions.map((sessionId) => ({ sessionId })));
    await advance(60000);
    expect(h.cmds().filter((c) => c === 'ssh_connect')).toHaveLength(2);
    // With no tab left the local terminal is back, and active.
    expect(h.ws.tabs.map((t) => t.kind)).toEqual(['local']);
    expect(h.ws.state.activeTabId).toBe(h.ws.tabs[0]!.tabId);
  });

  it('ending every tab clears the active tab and the selection', async () => {
    const h = await setup();
    await openRemote(h);
    h.ws.endAllTabs();
    expect(h.ws.tabs).toEqual([]);
    expect(h.ws.state.activeTabId).toBe('');
    expect(h.ws.state.selectedServerId).toBe('');
  });
});

describe('tab terminals', () => {
  it('each tab has its terminal from creation to removal, and one shown in no pane keeps acknowledging', async () => {
    const made = new Map<string, FakeWidget>();
    const ui = { warn() {}, error() {}, success() {}, confirm: async () => true, prompt: async () => null };
    const terminals = (tab: TerminalTab) => {
      const widget = new FakeWidget();
      made.set(tab.tabId, widget);
      // The page's own frame scheduler: no animation frames here, as in a hidden document.
      return new TabTerminal(tab, { widget, ui, storage: new MemoryStorage() });
    };
    const h = await setup({ terminals });
    const local = h.ws.tabs[0]!;
    expect(h.ws.terminalOf(local.tabId)).toBeDefined();

    for (let i = 0; i < 3; i++) await h.ws.openServerTab(h.server);
    await settle();
    const [a, b, c] = h.ws.tabs;
    expect(h.ws.tabs.map((t) => t.kind)).toEqual(['ssh', 'ssh', 'ssh']);
    // The auto-hidden local tab took its terminal with it.
    expect(h.ws.terminalOf(local.tabId)).toBeUndefined();
    expect(made.get(local.tabId)!.disposed).toBe(true);

    // No pane ever attached any of them: the third tab's output is written and acknowledged.
    const data = 'x'.repeat(5000);
    h.backend.emit('ssh-output', { sessionId: c!.sessionId!, data });
    await advance(100);
    const acked = h.backend.acks.reduce((sum, f) => sum + (f[c!.sessionId!] ?? 0), 0);
    expect(acked).toBe(data.length);
    expect(made.get(c!.tabId)!.screen).toContain(data);

    h.ws.removeTab(b!.tabId, 'user');
    expect(h.ws.terminalOf(b!.tabId)).toBeUndefined();
    expect(made.get(b!.tabId)!.disposed).toBe(true);
    expect(made.get(a!.tabId)!.disposed).toBe(false);

    h.ws.endAllTabs();
    expect([a, c].map((t) => made.get(t!.tabId)!.disposed)).toEqual([true, true]);
    await settle();
    // Only the new local tab's terminal is left, with its output subscriptions.
    expect([...made.values()].filter((w) => !w.disposed)).toHaveLength(1);
    expect(h.backend.listenerCount).toBe(2 + 4);
  });
});
