import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendError, OUTPUT_FRAME_KIND, POSITIONED_OUTPUT_FRAME_KIND } from './codec';
import { FakeSocket } from './fakeSocket';
import { backendProof, ipcAttempt, requestKey } from './pageToken';
import {
  CONNECTION_CLOSED,
  WebSocketTransport,
  ipcUrl,
  newPageId,
  type WebSocketTransportOptions,
} from './socketTransport';
import { ackOutput, currentConnection, setTransport } from './transport';

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe('browser-mode address', () => {
  it.each([
    ['never carries the token of the address bar', { protocol: 'http:', host: '127.0.0.1:8765' }, 'ws://127.0.0.1:8765/ipc'],
    ['keeps the host it was served from', { protocol: 'http:', host: 'localhost:8765' }, 'ws://localhost:8765/ipc'],
    ['uses wss under https', { protocol: 'https:', host: 'h:1' }, 'wss://h:1/ipc'],
  ])('%s', (_name, loc, url) => {
    expect(ipcUrl({ ...loc, search: '?token=abc123' } as typeof loc)).toBe(url);
  });

  it('names the page, and still never the token', () => {
    const loc = { protocol: 'http:', host: '127.0.0.1:1', search: '?token=abc' };
    expect(ipcUrl(loc, '0f1e')).toBe('ws://127.0.0.1:1/ipc?page=0f1e');
  });

  it('makes a new random page id for every load of the page', () => {
    const ids = new Set(Array.from({ length: 20 }, () => newPageId()));
    expect(ids.size).toBe(20);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{32}$/);
  });
});

/** A binary output frame as the backend builds it; with a position, of the kind that has one. */
function outputFrame(sessionId: string, data: string, kind = OUTPUT_FRAME_KIND, position?: bigint): ArrayBuffer {
  const id = new TextEncoder().encode(sessionId);
  const at = new Uint8Array(position === undefined ? 0 : 8);
  if (position !== undefined) new DataView(at.buffer).setBigUint64(0, position);
  const body = new TextEncoder().encode(data);
  const bytes = new Uint8Array(2 + id.length + at.length + body.length);
  bytes.set([kind, id.length]);
  bytes.set(id, 2);
  bytes.set(at, 2 + id.length);
  bytes.set(body, 2 + id.length + at.length);
  return bytes.buffer;
}

const placedFrame = (sessionId: string, data: string, position: bigint) =>
  outputFrame(sessionId, data, POSITIONED_OUTPUT_FRAME_KIND, position);
/** A transport on fake sockets; `sockets` gets each socket it makes, in order. */
function onFakeSockets(
  options: Partial<WebSocketTransportOptions> = {},
): { transport: WebSocketTransport; sockets: FakeSocket[] } {
  const sockets: FakeSocket[] = [];
  const transport = new WebSocketTransport({
    url: 'ws://127.0.0.1:1/ipc',
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    minBackoffMs: 100,
    maxBackoffMs: 400,
    ...options,
  });
  return { transport, sockets };
}

describe('WebSocket transport', () => {
  let sockets: FakeSocket[];
  let transport: WebSocketTransport;

  beforeEach(() => {
    vi.useFakeTimers();
    ({ transport, sockets } = onFakeSockets());
  });
  afterEach(() => transport.close());

  it('queues calls made before the socket opens and sends them in order once it does', async () => {
    const a = transport.call('get_startup_intent', {});
    const b = transport.call('ssh_close', { sessionId: 'S' });
    expect(sockets[0]!.sent).toEqual([]);
    sockets[0]!.open();
    const frames = sockets[0]!.frames();
    expect(frames.map((f) => f.cmd)).toEqual(['get_startup_intent', 'ssh_close']);
    expect(frames[1]).toEqual({ id: frames[1]!.id, cmd: 'ssh_close', args: { sessionId: 'S' } });
    // Answers may come in any order; ids pair them up.
    sockets[0]!.receive({ id: frames[1]!.id, ok: false, error: 'ssh error: session not found' });
    sockets[0]!.receive({ id: frames[0]!.id, ok: true, result: { localDir: null } });
    await expect(a).resolves.toEqual({ localDir: null });
    const err = await b.catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BackendError);
    expect((err as Error).message).toBe('ssh error: session not found');
  });

  it('an empty result reads as null', async () => {
    sockets[0]!.open();
    const p = transport.call('ssh_close', { sessionId: 'S' });
    sockets[0]!.receive({ id: sockets[0]!.frames()[0]!.id, ok: true });
    await expect(p).resolves.toBeNull();
  });

  it('a closing socket fails every pending call and a later socket serves new calls', async () => {
    sockets[0]!.open();
    const sent = transport.call('ssh_list_remote_dir', { sessionId: 'S', remoteDir: '/' });
    const outcome = sent.catch((e: unknown) => (e as Error).message);
    sockets[0]!.drop();
    expect(await outcome).toBe(`ssh_list_remote_dir: ${CONNECTION_CLOSED}`);

    // Made during the back-off: waits for the next socket.
    const later = transport.call('consume_startup_intent', {});
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(sockets).toHaveLength(2);
    sockets[1]!.open();
    const frame = sockets[1]!.frames()[0]!;
    expect(frame.cmd).toBe('consume_startup_intent');
    // The first socket's answer to the failed call arrives nowhere.
    sockets[1]!.receive({ id: frame.id, ok: true, result: null });
    await expect(later).resolves.toBeNull();
  });

  it('fails calls queued on a socket that never opens rather than leaving them waiting', async () => {
    const p = transport
      .call('pick_download_target_dir', {})
      .catch((e: unknown) => (e as Error).message);
    sockets[0]!.drop();
    expect(await p).toBe(`pick_download_target_dir: ${CONNECTION_CLOSED}`);
    await vi.advanceTimersByTimeAsync(100);
    expect(sockets[1]!.sent).toEqual([]);
  });

  it('backs off between reconnects, up to the cap, and starts over after an open', async () => {
    const gaps: number[] = [];
    let last = Date.now();
    for (let i = 0; i < 4; i++) {
      sockets[sockets.length - 1]!.drop();
      const before = sockets.length;
      for (let t = 0; t < 100 && sockets.length === before; t++) {
        await vi.advanceTimersByTimeAsync(10);
      }
      gaps.push(Date.now() - last);
      last = Date.now();
    }
    expect(gaps).toEqual([100, 200, 400, 400]);
    sockets[sockets.length - 1]!.open();
    sockets[sockets.length - 1]!.drop();
    await vi.advanceTimersByTimeAsync(100);
    expect(sockets).toHaveLength(6);
  });

  it('hands event frames to listeners in order, also after a reconnect', async () => {
    const seen: string[] = [];
    transport.onEvent((f) =>
      seen.push(`${f.event}:${(f.payload as { data?: string }).data ?? ''}`),
    );
    sockets[0]!.open();
    sockets[0]!.receive({ event: 'ssh-output', payload: { sessionId: 'S', data: 'a' } });
    sockets[0]!.receive('not json');
    sockets[0]!.receive({ event: 'ssh-output', payload: { sessionId: 'S', data: 'b' } });
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(100);
    sockets[1]!.open();
    sockets[1]!.receive({ event: 'ssh-output', payload: { sessionId: 'S', data: 'c' } });
    expect(seen).toEqual(['ssh-output:a', 'ssh-output:b', 'ssh-output:c']);
  });

  it('hears a status the backend sends again after a reconnect once, for every listener', async () => {
    const heard: string[][] = [[], []];
    for (const list of heard) {
      transport.onEvent((f) => {
        if (f.event !== 'ssh-status') return;
        const p = f.payload as { sessionId: string; status: string };
        list.push(`${p.sessionId}:${p.status}`);
      });
    }
    const status = (sessionId: string, status: string, seq?: number) => ({
      event: 'ssh-status',
      payload: { sessionId, status, code: null, message: null, ...(seq ? { seq } : {}) },
    });
    sockets[0]!.open();
    sockets[0]!.receive(status('S', 'connecting', 1));
    sockets[0]!.receive(status('S', 'connected', 2));
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(100);
    sockets[1]!.open();
    sockets[1]!.receive(status('S', 'connected', 2));
    sockets[1]!.receive(status('S', 'disconnected', 3));
    sockets[1]!.receive(status('L', 'connected'));
    sockets[1]!.receive(status('L', 'connected'));
    const expected = ['S:connecting', 'S:connected', 'S:disconnected', 'L:connected', 'L:connected'];
    expect(heard).toEqual([expected, expected]);
  });

  it('reads binary output frames as the "ssh-output" events they stand for, in order with the rest', () => {
    const seen: unknown[] = [];
    transport.onEvent((f) => seen.push(f));
    expect(sockets[0]!.binaryType).toBe('arraybuffer');
    sockets[0]!.open();
    const text = 'läuft ✓ 😀\r\n"quoted" \\ \u001b[0m';
    sockets[0]!.receive(outputFrame('S-1', text));
    sockets[0]!.receive({ event: 'ssh-status', payload: { sessionId: 'S-1', status: 'closed' } });
    sockets[0]!.receive(outputFrame('S-1', ''));
    expect(seen).toEqual([
      { event: 'ssh-output', payload: { sessionId: 'S-1', data: text } },
      { event: 'ssh-status', payload: { sessionId: 'S-1', status: 'closed' } },
      { event: 'ssh-output', payload: { sessionId: 'S-1', data: '' } },
    ]);
    // What the page acknowledges: the UTF-16 units the backend counted for the same text.
    expect((seen[0] as { payload: { data: string } }).payload.data.length).toBe(27);
  });

  it.each([
    ['the start of a session', 'S', 'ok', 0n, 0],
    ['a position past 2^32', 'S', 'ok', 2n ** 32n + 7n, 2 ** 32 + 7],
    ['an id of several bytes', 'sé-世', 'läuft 😀', 300n, 300],
    ['no output', 'S', '', 9n, 9],
  ])('reads a binary output frame with its position: %s', (_name, id, text, at, position) => {
    const seen: unknown[] = [];
    transport.onEvent((f) => seen.push(f));
    sockets[0]!.open();
    sockets[0]!.receive(placedFrame(id, text, at));
    expect(seen).toEqual([{ event: 'ssh-output', payload: { sessionId: id, data: text, position } }]);
  });

  it.each([
    ['an unknown kind', () => outputFrame('S', 'x', 3)],
    ['a position cut short', () => placedFrame('S', '', 1n).slice(0, 2 + 1 + 7)],
    ['a position and no id', () => placedFrame('', 'x', 1n)],
    ['no session id', () => outputFrame('', 'x')],
    ['a session id longer than the frame', () => new Uint8Array([OUTPUT_FRAME_KIND, 9, 83]).buffer],
    ['nothing but the kind', () => new Uint8Array([OUTPUT_FRAME_KIND]).buffer],
  ])('ignores a binary frame with %s', (_name, frame) => {
    const seen: unknown[] = [];
    transport.onEvent((f) => seen.push(f));
    sockets[0]!.open();
    sockets[0]!.receive(frame());
    sockets[0]!.receive(outputFrame('S', 'after'));
    expect(seen).toEqual([{ event: 'ssh-output', payload: { sessionId: 'S', data: 'after' } }]);
  });

  it('sends acks only on an open socket, as a frame without id', () => {
    transport.sendAck({ S: 5 });
    sockets[0]!.open();
    transport.sendAck({ S: 7 });
    expect(sockets[0]!.sent).toEqual(['{"ack":{"S":7}}']);
  });

  it('acknowledges output on the connection it arrived on and never on a later one', async () => {
    setTransport(transport);
    const arrived: { data: string; on: number }[] = [];
    transport.onEvent((f) => {
      arrived.push({ data: (f.payload as { data: string }).data, on: currentConnection() });
    });
    expect(transport.connection()).toBe(0);
    sockets[0]!.open();
    sockets[0]!.receive(outputFrame('S', 'written late'));
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(100);
    sockets[1]!.open();
    sockets[1]!.receive(placedFrame('S', 'written late, sent again', 0n));
    expect(arrived.map((a) => a.on)).toEqual([1, 2]);
    // The widget gets to both only now.
    for (const { data, on } of arrived) ackOutput('S', data.length, on);
    await vi.advanceTimersByTimeAsync(16);
    expect(sockets[0]!.sent).toEqual([]);
    expect(sockets[1]!.sent).toEqual([JSON.stringify({ ack: { S: arrived[1]!.data.length } })]);
  });
});

describe('WebSocket transport of a page whose calls outlive a connection', () => {
  let sockets: FakeSocket[];
  let transport: WebSocketTransport;
  const last = () => sockets[sockets.length - 1]!;
  const outcome = (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e: unknown) => ({ err: (e as Error).message }));

  beforeEach(() => {
    vi.useFakeTimers();
    ({ transport, sockets } = onFakeSockets({
      url: 'ws://127.0.0.1:1/ipc?page=p1',
      resumeCalls: true,
      callGraceMs: 1000,
    }));
  });
  afterEach(() => transport.close());

  it('names its unanswered calls on the next connection and settles each as the backend says', async () => {
    sockets[0]!.open();
    const upload = outcome(transport.call('ssh_upload_file', { sessionId: 'S' }));
    const listing = outcome(transport.call('ssh_list_remote_dir', { sessionId: 'S' }));
    const unheard = outcome(transport.call('ssh_close', { sessionId: 'T' }));
    const [u, l, c] = sockets[0]!.frames().map((f) => f.id);
    sockets[0]!.drop();
    // Made while there is no connection: sent once there is one, after the resume.
    const later = outcome(transport.call('consume_startup_intent', {}));
    await vi.advanceTimersByTimeAsync(100);
    last().open();
    expect(last().sent.map((t) => JSON.parse(t) as unknown)).toEqual([
      { resume: [u, l, c] },
      expect.objectContaining({ cmd: 'consume_startup_intent' }),
    ]);
    // The listing was answered while the page was away; the close never reached the backend.
    last().receive([{ id: l, ok: true, result: ['a'] }, { lost: [c] }]);
    expect(await listing).toEqual({ ok: ['a'] });
    expect(await unheard).toEqual({ err: `ssh_close: ${CONNECTION_CLOSED}` });
    // The upload still runs; its answer comes on this connection when it ends.
    last().receive({ id: u, ok: true, result: '/tmp/x' });
    last().receive({ id: last().frames()[1]!.id, ok: true, result: null });
    expect(await upload).toEqual({ ok: '/tmp/x' });
    expect(await later).toEqual({ ok: null });
  });

  it('names a resumed call again when the next connection breaks before its answer', async () => {
    sockets[0]!.open();
    const upload = outcome(transport.call('ssh_upload_file', {}));
    const id = sockets[0]!.frames()[0]!.id;
    sockets[0]!.drop();
    await vi.advanceTimersByTimeAsync(100);
    last().open();
    last().drop();
    await vi.advanceTimersByTimeAsync(200);
    last().open();
    expect(JSON.parse(last().sent[0]!)).toEqual({ resume: [id] });
    last().receive([{ id, ok: false, error: 'disk full' }, { lost: [] }]);
    expect(await upload).toEqual({ err: 'disk full' });
  });

  it('fails every waiting call once the connection stays lost past the grace', async () => {
    sockets[0]!.open();
    const sent = outcome(transport.call('ssh_upload_file', {}));
    sockets[0]!.drop();
    const queued = outcome(transport.call('ssh_close', {}));
    await vi.advanceTimersByTimeAsync(999);
    for (const s of sockets.slice(1)) s.drop();
    await vi.advanceTimersByTimeAsync(1);
    expect(await sent).toEqual({ err: `ssh_upload_file: ${CONNECTION_CLOSED}` });
    expect(await queued).toEqual({ err: `ssh_close: ${CONNECTION_CLOSED}` });
    await vi.advanceTimersByTimeAsync(400);
    last().open();
    expect(last().sent).toEqual([]);
  });
});

describe('WebSocket transport that must see the backend prove itself', () => {
  // Real timers: WebCrypto finishes outside the timers a fake clock controls.
  const TOKEN = 'f'.repeat(64);
  let sockets: FakeSocket[];
  let transport: WebSocketTransport;

  beforeEach(() => {
    ({ transport, sockets } = onFakeSockets({
      authenticate: (url) => ipcAttempt(url, TOKEN),
      minBackoffMs: 5,
      maxBackoffMs: 5,
    }));
  });
  afterEach(() => transport.close());

  async function until(check: () => boolean, what: string): Promise<void> {
    for (let t = 0; t < 400; t++) {
      if (check()) return;
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error(`timed out waiting for ${what}`);
  }
  async function socketOpened(i: number): Promise<FakeSocket> {
    await until(() => sockets.length > i, `socket ${i}`);
    const s = sockets[i]!;
    s.open();
    return s;
  }
  const nonceOf = (s: FakeSocket) => new URL(s.url).searchParams.get('nonce')!;

  it('sends nothing queued, and no ack, before the proof, then all of it in order', async () => {
    const call = transport.call('ssh_connect', { password: 'secret' });
    const s = await socketOpened(0);
    expect(new URL(s.url).searchParams.get('token')).toBe(await requestKey(TOKEN));
    expect(s.url).not.toContain(TOKEN);
    transport.sendAck({ S: 3 });
    expect(s.sent).toEqual([]);
    const events: string[] = [];
    transport.onEvent((f) => events.push(f.event));
    s.receive({ hello: { proof: await backendProof(TOKEN, nonceOf(s)) } });
    // A frame that follows the proof waits for its check and is then handled.
    s.receive({ event: 'app-debug', payload: { scope: 'x' } });
    await until(() => s.sent.length > 0, 'queued call sent');
    expect(s.frames().map((f) => f.cmd)).toEqual(['ssh_connect']);
    expect(events).toEqual(['app-debug']);
    s.receive({ id: s.frames()[0]!.id, ok: true, result: { sessionId: 'S' } });
    await expect(call).resolves.toEqual({ sessionId: 'S' });
  });

  it.each([
    ['a proof for another nonce', async () => ({ hello: { proof: await backendProof(TOKEN, '0'.repeat(64)) } })],
    ['a proof made with the request key it saw', async (s: FakeSocket) => ({ hello: { proof: await backendProof(await requestKey(TOKEN), nonceOf(s)) } })],
    ['a reply frame first', async () => ({ id: 1, ok: true, result: null })],
    ['an event first', async () => ({ event: 'ssh-output', payload: { sessionId: 'S', data: 'x' } })],
    ['binary output first', async () => outputFrame('S', 'x')],
  ])('an impostor answering with %s never receives the queued call', async (_name, first) => {
    const call = transport.call('ssh_connect', { password: 'secret' }).catch((e: unknown) => (e as Error).message);
    const s = await socketOpened(0);
    s.receive(await first(s));
    await until(() => s.readyState === 3, 'socket closed');
    expect(s.sent).toEqual([]);
    expect(transport.connection()).toBe(0);
    expect(await call).toBe(`ssh_connect: ${CONNECTION_CLOSED}`);
    // The next attempt uses a fresh nonce, and the real backend is served as usual.
    const later = transport.call('get_server_list', {});
    const next = await socketOpened(1);
    expect(nonceOf(next)).not.toBe(nonceOf(s));
    next.receive({ hello: { proof: await backendProof(TOKEN, nonceOf(next)) } });
    await until(() => next.sent.length > 0, 'call sent to the backend');
    // Only a socket that proved the backend starts a connection output is counted on.
    expect(transport.connection()).toBe(1);
    expect(next.frames().map((f) => f.cmd)).toEqual(['get_server_list']);
    next.receive({ id: next.frames()[0]!.id, ok: true, result: [] });
    await expect(later).resolves.toEqual([]);
  });
});
