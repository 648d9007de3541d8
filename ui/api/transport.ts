// How frames travel between page and backend. The frames are the same in both shells; only the
// carrier differs:
//  - desktop window (WebKitGTK): a script message handler whose postMessage() answers each call
//    through its promise, and a global function the backend calls with batches of event frames;
//  - browser mode: one WebSocket to the loopback server that served the page.
// Everything above this file sees only the `Transport` interface, so tests plug in a fake backend.
import { toDisposable, type Disposable } from '../lifecycle';
import type { AckFrame, CallFrame, EventFrame, ReplyFrame } from './contract';
import { pushDebugLog } from './debugLog';
import { ipcAttempt, launchToken, type IpcAttempt } from './pageToken';
import { StatusSequence } from './statusSequence';

export type FrameListener = (frame: EventFrame) => void;

/** A failure answered by the backend. Its message is the backend's text, unchanged. */
export class BackendError extends Error {
  constructor(text: string) {
    super(text);
    this.name = 'BackendError';
  }
}

export interface Transport {
  /**
   * Sends one command. Resolves with the result (null for an empty one); rejects with a
   * `BackendError` when the backend answered with a failure, or with a plain `Error` when the
   * channel itself failed.
   */
  call(cmd: string, args: unknown): Promise<unknown>;
  /** Sends one acknowledgement frame; nothing is answered. */
  sendAck(acks: Record<string, number>): void;
  /** Every event frame goes to every listener, in arrival order, until it is disposed. */
  onEvent(listener: FrameListener): Disposable;
  /**
   * Which connection to the backend events arrive on and acknowledgements go to now. The
   * backend counts output per connection, so an acknowledgement means something only on the
   * connection its output came by. Changes only where the carrier can reconnect.
   */
  connection(): number;
}

// ---- Frame helpers shared by both carriers

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function isEventFrame(v: unknown): v is EventFrame {
  return isObject(v) && typeof v.event === 'string';
}

export function isReplyFrame(v: unknown): v is ReplyFrame {
  return isObject(v) && typeof v.id === 'number' && typeof v.ok === 'boolean';
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/**
 * Terminal output in browser mode comes as binary frames rather than "ssh-output" event frames:
 * byte 0 is OUTPUT_FRAME_KIND, byte 1 the length n of the session id, then the id and the output,
 * both UTF-8. The backend sends whole UTF-8, and the event a frame stands for is acknowledged by
 * the UTF-16 length of its decoded data, as any "ssh-output" is.
 *
 * A POSITIONED_OUTPUT_FRAME_KIND frame has, between the id and the output, the event's position
 * (see `OutputEvent.position`) as an unsigned 64-bit big-endian integer.
 */
export const OUTPUT_FRAME_KIND = 1;
export const POSITIONED_OUTPUT_FRAME_KIND = 2;
const POSITION_BYTES = 8;
const utf8 = new TextDecoder();

/** The "ssh-output" event frame a binary frame stands for; undefined for anything else. */
export function decodeOutputFrame(bytes: Uint8Array): EventFrame | undefined {
  if (bytes.length < 2) return undefined;
  const kind = bytes[0];
  if (kind !== OUTPUT_FRAME_KIND && kind !== POSITIONED_OUTPUT_FRAME_KIND) return undefined;
  const idEnd = 2 + bytes[1]!;
  if (idEnd === 2) return undefined;
  const dataStart = kind === POSITIONED_OUTPUT_FRAME_KIND ? idEnd + POSITION_BYTES : idEnd;
  if (bytes.length < dataStart) return undefined;
  const sessionId = utf8.decode(bytes.subarray(2, idEnd));
  const data = utf8.decode(bytes.subarray(dataStart));
  if (kind === OUTPUT_FRAME_KIND) return { event: 'ssh-output', payload: { sessionId, data } };
  const view = new DataView(bytes.buffer, bytes.byteOffset + idEnd, POSITION_BYTES);
  // Exact up to 2^53 units, far more output than one session shows.
  const position = Number(view.getBigUint64(0));
  return { event: 'ssh-output', payload: { sessionId, data, position } };
}

function isBinary(data: unknown): data is ArrayBuffer {
  return data instanceof ArrayBuffer || Object.prototype.toString.call(data) === '[object ArrayBuffer]';
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The outcome a reply frame stands for: its result, or a `BackendError` with its text. */
function settle(reply: ReplyFrame): unknown {
  if (reply.ok) return reply.result ?? null;
  throw new BackendError(typeof reply.error === 'string' ? reply.error : String(reply.error));
}

class Listeners {
  private readonly set = new Set<FrameListener>();

  add(listener: FrameListener): Disposable {
    // A wrapper per registration, so the same function registered twice is two subscriptions.
    const entry: FrameListener = (frame) => listener(frame);
    this.set.add(entry);
    return toDisposable(() => this.set.delete(entry));
  }

  deliver(frame: EventFrame): void {
    for (const listener of [...this.set]) {
      // One broken subscriber must not keep the event from the others, nor throw back into the
      // backend's script evaluation.
      try {
        listener(frame);
      } catch (err) {
        console.error(`event handler for ${frame.event} failed`, err);
      }
    }
  }
}

// ---- Desktop window

export interface QuonMessageHandler {
  postMessage(message: string): unknown;
}

/** The parts of `window` the desktop carrier uses. */
export interface DesktopHost {
  webkit?: { messageHandlers?: { quon?: QuonMessageHandler } };
  __quonDeliver?: (frames: unknown) => void;
}

export function desktopHandler(host: DesktopHost): QuonMessageHandler | undefined {
  return host.webkit?.messageHandlers?.quon;
}

export function createDesktopTransport(host: DesktopHost): Transport {
  const handler = desktopHandler(host);
  if (!handler) throw new Error('desktop message handler "quon" is missing');
  const listeners = new Listeners();
  let nextId = 1;

  // The backend evaluates `__quonDeliver([...])` on the main loop with the event frames it has
  // gathered since the last delivery, oldest first.
  host.__quonDeliver = (frames: unknown) => {
    const list = Array.isArray(frames) ? frames : [frames];
    for (const item of list) {
      const frame = typeof item === 'string' ? parseJson(item) : item;
      if (isEventFrame(frame)) listeners.deliver(frame);
    }
  };

  return {
    async call(cmd, args) {
      const frame: CallFrame = { id: nextId++, cmd, args };
      let reply: unknown;
      try {
        reply = await handler.postMessage(JSON.stringify(frame));
      } catch (err) {
        throw new Error(`${cmd}: ${messageOf(err)}`);
      }
      const parsed = typeof reply === 'string' ? parseJson(reply) : reply;
      if (!isReplyFrame(parsed)) throw new Error(`${cmd}: unreadable reply from backend`);
      return settle(parsed);
    },
    sendAck(acks) {
      const frame: AckFrame = { ack: acks };
      try {
        // The handler answers every message; an acknowledgement's answer means nothing.
        Promise.resolve(handler.postMessage(JSON.stringify(frame))).catch(() => undefined);
      } catch {
        // A window that is closing; the backend forgets its output window anyway.
      }
    },
    onEvent: (listener) => listeners.add(listener),
    // The window's one channel never breaks and comes back.
    connection: () => 0,
  };
}

// ---- Browser mode

/** The parts of a WebSocket this carrier uses; a real `WebSocket` fits, and so does a test fake. */
export interface SocketLike {
  readonly readyState: number;
  /** Binary frames arrive as ArrayBuffers once this is 'arraybuffer'. */
  binaryType?: string;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

const SOCKET_OPEN = 1;

export const CONNECTION_CLOSED = 'backend connection closed';

export interface WebSocketTransportOptions {
  url: string;
  createSocket?: (url: string) => SocketLike;
  /** First pause before reconnecting; doubles on each failed attempt up to `maxBackoffMs`. */
  minBackoffMs?: number;
  maxBackoffMs?: number;
  onStateChange?: (state: 'open' | 'closed', retryInMs: number) => void;
  /**
   * Makes each attempt's address from `url` and checks the backend's first frame. Until that
   * frame has passed, the socket counts as not open: nothing queued is sent on it.
   */
  authenticate?: (url: string) => Promise<IpcAttempt>;
  /**
   * The backend keeps this page's calls across its connections (the address names the page):
   * a call sent on a connection that broke is resumed on the next one instead of failing.
   */
  resumeCalls?: boolean;
  /** How long resumable calls wait for a lost connection to come back before they fail. */
  callGraceMs?: number;
}

/**
 * This load of the page, as the backend knows it: the terminals the page opens belong to it.
 * The id goes with every (re)connection of the page's WebSocket, so a reconnect keeps the
 * terminals; a reload makes a new one, and the backend closes the old page's terminals after a
 * short grace. Random, so that no other page can stand in for this one by chance.
 */
export function newPageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The page's IPC address in browser mode. It never carries the token itself: each attempt adds
 * the request key and a nonce (`authenticate`, ./pageToken). `pageId` names this load of the page
 * (see `newPageId`).
 */
export function ipcUrl(loc: { protocol: string; host: string }, pageId?: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = pageId ? `?page=${encodeURIComponent(pageId)}` : '';
  return `${scheme}//${loc.host}/ipc${query}`;
}

interface PendingCall {
  cmd: string;
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
  /** The connection (`connection()`) the call went out on; 0 while it waits to be sent. */
  sentOn: number;
}

/** The backend's answer to a resume: the calls it never received or no longer knows. */
function lostCalls(v: unknown): number[] | undefined {
  if (!isObject(v) || !Array.isArray(v.lost)) return undefined;
  return v.lost.filter((id): id is number => typeof id === 'number');
}

export class WebSocketTransport implements Transport {
  private readonly listeners = new Listeners();
  private readonly pending = new Map<number, PendingCall>();
  // Statuses sent again after a reconnect are heard once (like output, see ReceivedOutput).
  private readonly statuses = new StatusSequence();
  /** Calls made while no socket is open, sent in order once one opens. */
  private queue: { id: number; text: string }[] = [];
  private socket: SocketLike | null = null;
  private nextId = 1;
  private backoffMs: number;
  /** Counts the sockets proven open; see `connection()`. */
  private openings = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  /** Fails the calls left waiting when the connection stays lost (`callGraceMs`). */
  private giveUpTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  /** The open socket's first frame is still to prove the backend (`authenticate`). */
  private proving: { attempt: IpcAttempt; held: unknown[] | null } | null = null;
  private readonly createSocket: (url: string) => SocketLike;
  private readonly minBackoffMs: number;
  private readonly maxBackoffMs: number;
  private readonly callGraceMs: number;

  constructor(private readonly options: WebSocketTransportOptions) {
    this.createSocket =
      options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.minBackoffMs = options.minBackoffMs ?? 250;
    this.maxBackoffMs = options.maxBackoffMs ?? 5000;
    this.backoffMs = this.minBackoffMs;
    this.callGraceMs = options.callGraceMs ?? 15000;
    this.connect();
  }

  call(cmd: string, args: unknown): Promise<unknown> {
    const id = this.nextId++;
    const frame: CallFrame = { id, cmd, args };
    const text = JSON.stringify(frame);
    return new Promise((resolve, reject) => {
      if (this.stopped) {
        reject(new Error(`${cmd}: ${CONNECTION_CLOSED}`));
        return;
      }
      this.pending.set(id, { cmd, resolve, reject, sentOn: 0 });
      if (this.isOpen()) this.transmit(id, text);
      else this.queue.push({ id, text });
    });
  }

  sendAck(acks: Record<string, number>): void {
    // Output acknowledged to a socket that has since closed means nothing to the next one: each
    // connection has its own account at the backend, and a new one starts from nothing.
    if (!this.isOpen()) return;
    const frame: AckFrame = { ack: acks };
    try {
      this.socket?.send(JSON.stringify(frame));
    } catch {
      // The close handler deals with a dying socket.
    }
  }

  onEvent(listener: FrameListener): Disposable {
    return this.listeners.add(listener);
  }

  /** Each socket proven open is a new connection; the backend starts a new account for it. */
  connection(): number {
    return this.openings;
  }

  /** Stops for good: no reconnect, every pending call fails. */
  close(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.stopGivingUp();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    this.failPending();
  }

  private isOpen(): boolean {
    return (
      this.socket !== null && this.socket.readyState === SOCKET_OPEN && this.proving === null
    );
  }

  private connect(): void {
    this.retryTimer = null;
    if (this.stopped) return;
    const authenticate = this.options.authenticate;
    if (!authenticate) {
      this.openSocket(this.options.url, null);
      return;
    }
    authenticate(this.options.url).then(
      (attempt) => {
        if (!this.stopped) this.openSocket(attempt.url, attempt);
      },
      (err: unknown) => {
        pushDebugLog('ui.ipc', `cannot authenticate: ${messageOf(err)}`);
        this.lost();
      },
    );
  }

  private openSocket(url: string, attempt: IpcAttempt | null): void {
    let socket: SocketLike;
    try {
      socket = this.createSocket(url);
    } catch {
      this.lost();
      return;
    }
    this.socket = socket;
    socket.binaryType = 'arraybuffer';
    this.proving = attempt ? { attempt, held: null } : null;
    socket.onopen = () => {
      if (socket !== this.socket || this.proving) return;
      this.opened();
    };
    socket.onmessage = (ev) => {
      if (socket !== this.socket) return;
      let parsed: unknown;
      if (typeof ev.data === 'string') parsed = parseJson(ev.data);
      else if (isBinary(ev.data)) parsed = decodeOutputFrame(new Uint8Array(ev.data));
      else return;
      if (this.proving) {
        this.prove(socket, parsed);
        return;
      }
      for (const frame of Array.isArray(parsed) ? parsed : [parsed]) this.receive(frame);
    };
    socket.onclose = () => {
      if (socket !== this.socket) return;
      this.socket = null;
      this.proving = null;
      this.lost();
    };
    // An error is always followed by a close, which does the work.
    socket.onerror = () => undefined;
  }

  /**
   * Frames while the backend is still to be proven: the first must be the proof; what follows
   * it waits until the proof is checked. Anything else closes the socket (then retried).
   */
  private prove(socket: SocketLike, frame: unknown): void {
    const proving = this.proving!;
    if (proving.held !== null) {
      proving.held.push(frame);
      return;
    }
    proving.held = [];
    void proving.attempt.accepts(frame).then((ok) => {
      if (socket !== this.socket || this.proving !== proving) return;
      if (!ok) {
        pushDebugLog('ui.ipc', 'the server on the port did not prove that it is this backend');
        socket.close();
        // Not every socket reports a close it was asked for; treat it as lost either way.
        this.socket = null;
        this.proving = null;
        this.lost();
        return;
      }
      this.proving = null;
      this.opened();
      for (const held of proving.held ?? []) {
        for (const f of Array.isArray(held) ? held : [held]) this.receive(f);
      }
    });
  }

  private opened(): void {
    this.openings++;
    this.backoffMs = this.minBackoffMs;
    this.stopGivingUp();
    this.options.onStateChange?.('open', 0);
    // Calls an earlier connection took and never answered: the backend answers those it finished
    // meanwhile, answers the running ones here when they end, and names the rest lost.
    const unanswered = [...this.pending].filter(([, c]) => c.sentOn > 0).map(([id]) => id);
    if (unanswered.length > 0) {
      try {
        this.socket?.send(JSON.stringify({ resume: unanswered }));
      } catch {
        // The close handler deals with a dying socket; the calls wait for the next one.
      }
    }
    const queued = this.queue;
    this.queue = [];
    for (const { id, text } of queued) if (this.pending.has(id)) this.transmit(id, text);
  }

  private transmit(id: number, text: string): void {
    const call = this.pending.get(id);
    if (call) call.sentOn = this.openings;
    try {
      this.socket?.send(text);
    } catch (err) {
      const call = this.pending.get(id);
      this.pending.delete(id);
      call?.reject(new Error(`${call.cmd}: ${messageOf(err)}`));
    }
  }

  private receive(frame: unknown): void {
    if (isEventFrame(frame)) {
      if (frame.event === 'ssh-status' && !this.statuses.isNew(frame.payload)) return;
      this.listeners.deliver(frame);
      return;
    }
    const lost = lostCalls(frame);
    if (lost) {
      for (const id of lost) this.fail(id);
      return;
    }
    if (!isReplyFrame(frame)) return;
    const call = this.pending.get(frame.id);
    // No caller: the answer to a call already failed when an earlier socket closed.
    if (!call) return;
    this.pending.delete(frame.id);
    try {
      call.resolve(settle(frame));
    } catch (err) {
      call.reject(err as Error);
    }
  }

  private lost(): void {
    if (this.options.resumeCalls) {
      // The calls wait for the page's next connection (see `opened`), but not for ever: a backend
      // that does not come back within its own grace has forgotten them anyway.
      this.giveUpTimer ??= setTimeout(() => {
        this.giveUpTimer = null;
        this.failPending();
      }, this.callGraceMs);
    } else {
      // A call on a lost socket may or may not have run; the caller hears so rather than
      // waiting for an answer that will never come (some calls have no time limit).
      this.failPending();
    }
    if (this.stopped) return;
    const delay = this.backoffMs;
    this.backoffMs = Math.min(this.backoffMs * 2, this.maxBackoffMs);
    this.options.onStateChange?.('closed', delay);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  private stopGivingUp(): void {
    if (this.giveUpTimer !== null) clearTimeout(this.giveUpTimer);
    this.giveUpTimer = null;
  }

  private fail(id: number): void {
    const call = this.pending.get(id);
    if (!call) return;
    this.pending.delete(id);
    call.reject(new Error(`${call.cmd}: ${CONNECTION_CLOSED}`));
  }

  private failPending(): void {
    this.queue = [];
    for (const id of [...this.pending.keys()]) this.fail(id);
  }
}

export function createWebSocketTransport(options: WebSocketTransportOptions): WebSocketTransport {
  return new WebSocketTransport(options);
}

// ---- Acknowledgements of terminal output

/**
 * Gathers acknowledgements and sends them as one frame at most every `delayMs`. A timer rather
 * than an animation frame: animation frames stop in a hidden tab, which would stall every
 * session's output until the tab is shown again.
 *
 * Each acknowledgement names the connection its output arrived on (`Transport.connection()`).
 * Only those of the connection current when they are sent go out: the backend resends on a new
 * connection whatever an older one left unacknowledged and counts it there, so an older
 * connection's acknowledgement would be counted twice.
 */
export class AckBatcher {
  private readonly pending = new Map<string, number>();
  /** The connection what is pending belongs to. */
  private pendingOn = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: (acks: Record<string, number>) => void,
    private readonly delayMs = 16,
    private readonly current: () => number = () => 0,
  ) {}

  add(sessionId: string, units: number, connection: number): void {
    if (!sessionId || !Number.isFinite(units) || units <= 0) return;
    const now = this.current();
    if (connection !== now) return;
    if (this.pendingOn !== now) {
      this.pending.clear();
      this.pendingOn = now;
    }
    this.pending.set(sessionId, (this.pending.get(sessionId) ?? 0) + Math.floor(units));
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), this.delayMs);
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.pending.size === 0) return;
    const acks = Object.fromEntries(this.pending);
    this.pending.clear();
    if (this.pendingOn === this.current()) this.send(acks);
  }

  /** Drops what is gathered without sending it. */
  discard(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending.clear();
  }
}

// ---- The page's one transport

/** Fails every call: a page loaded with neither shell around it (a plain file, a unit test). */
function unavailableTransport(): Transport {
  return {
    call: (cmd) => Promise.reject(new Error(`${cmd}: no backend transport`)),
    sendAck: () => undefined,
    onEvent: () => toDisposable(() => undefined),
    connection: () => 0,
  };
}

function detectTransport(): Transport {
  const g = globalThis as unknown as DesktopHost & {
    location?: { protocol: string; host: string };
  };
  if (desktopHandler(g)) return createDesktopTransport(g);
  if (typeof WebSocket === 'function' && g.location) {
    let everOpen = false;
    const token = launchToken();
    if (!token) pushDebugLog('ui.ipc', 'no launch token in this tab: open the address the backend printed');
    return createWebSocketTransport({
      // One id for this load of the page, kept by every reconnect.
      url: ipcUrl(g.location, newPageId()),
      authenticate: (url) => ipcAttempt(url, token ?? ''),
      resumeCalls: true,
      onStateChange: (state, retryInMs) => {
        if (state === 'open') {
          if (everOpen) pushDebugLog('ui.ipc', 'backend connection open again');
          everOpen = true;
        } else {
          pushDebugLog('ui.ipc', `${CONNECTION_CLOSED}; retry in ${retryInMs}ms`);
        }
      },
    });
  }
  return unavailableTransport();
}

let active: Transport | null = null;
let acks: AckBatcher | null = null;

/** The transport of this page, chosen on first use. */
export function getTransport(): Transport {
  active ??= detectTransport();
  return active;
}

/** Replaces the page's transport (tests plug in a fake backend); null chooses again on next use. */
export function setTransport(transport: Transport | null): void {
  acks?.discard();
  acks = null;
  active = transport;
}

/** The connection output arriving now comes by: read it while handling the event. */
export function currentConnection(): number {
  return getTransport().connection();
}

/**
 * The terminal has written `units` UTF-16 code units (`data.length`) of the session's
 * "ssh-output" that arrived on `connection` (`currentConnection()` when it arrived); the backend
 * may send that much more. Nothing is sent for a connection that has since been replaced.
 */
export function ackOutput(sessionId: string, units: number, connection: number): void {
  acks ??= new AckBatcher((batch) => getTransport().sendAck(batch), undefined, currentConnection);
  acks.add(sessionId, units, connection);
}
