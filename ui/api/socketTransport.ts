// Browser mode's carrier: one WebSocket to the loopback server that served the page, proven to be
// this backend before anything is sent on it, reconnected with a backoff when it breaks.
import type { Disposable } from '../lifecycle';
import type { AckFrame, CallFrame } from './contract';
import {
  decodeOutputFrame,
  isBinary,
  isEventFrame,
  isObject,
  isReplyFrame,
  messageOf,
  parseJson,
  settleReply,
} from './codec';
import { FrameListeners, type FrameListener, type Transport } from './channel';
import { pushDebugLog } from './debugLog';
import type { IpcAttempt } from './pageToken';
import { StatusSequence } from './statusSequence';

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
  private readonly listeners = new FrameListeners();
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
      call.resolve(settleReply(frame));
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
