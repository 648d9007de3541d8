// The marker protocol of one terminal view: at most one pending request per kind, each waiting
// for its marked reply in the session's output, which is hidden from the user.
import {
  CWD_UNREADABLE,
  MARKER_BUSY,
  MOVE_TARGET_IS_DIR,
  MARKER_KINDS,
  MARKER_LIMIT_MS,
  MARKER_TIMEOUT,
  type MarkerKind,
  type MarkerReplies,
  type MoveReply,
  type PackReply,
  climbsOut,
  decodeCwd,
  findReply,
  moveIntoCwdCommand,
  normalizeRelativePath,
  packRemoteSourceCommand,
  probeCwdCommand,
  removeReplies,
  runRemoteShellCommand,
} from './markerCommands';

export const TERMINAL_DISPOSED = 'terminal disposed';
export const EMPTY_RELATIVE_PATH = '目标相对路径为空';

/** The refusal of a relative path with a ".." part, which would land outside the folder. */
export function climbingPathText(relativePath: string): string {
  return `路径含有“..”，已拒绝：${relativePath}`;
}

// A request keeps the output received since it started, so that a reply split across chunks is
// still found. Only the tail can hold a reply still to come; the cap keeps a chatty shell (a
// long build scrolling by during a 120 s pack) from growing it without bound. Replies are a few
// hundred bytes, far below it.
const BUFFER_LIMIT = 256 * 1024;

export interface MarkerHost {
  /** Types `text` into the remote shell of this view's session. */
  send(text: string): Promise<unknown>;
  newToken(): string;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /**
   * Whether a command may be typed now (the shell stands at its prompt); may take a moment to
   * tell. Refused, the request fails at once with its kind's timeout message and types nothing.
   */
  mayType?(): boolean | Promise<boolean>;
  /** A reply of ours has just been read: that command is done and its shell is on its way back. */
  replied?(): void;
}

interface Pending<K extends MarkerKind> {
  token: string;
  buffer: string;
  timer: unknown;
  resolve: (reply: MarkerReplies[K]) => void;
  reject: (err: Error) => void;
}

type Slots = { [K in MarkerKind]: Pending<K> | null };

export function defaultMarkerHost(send: (text: string) => Promise<unknown>): MarkerHost {
  return {
    send,
    newToken: () => crypto.randomUUID(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
}

export class MarkerProtocol {
  private readonly slots: Slots = { CWD: null, MOVE: null, SH: null, PACK: null };
  private disposed = false;

  constructor(private readonly host: MarkerHost) {}

  /** Feeds one output chunk to the pending requests; returns what the user should see. */
  filter(chunk: string): string {
    let shown = chunk;
    for (const kind of MARKER_KINDS) {
      const pending = this.slots[kind];
      if (!pending) continue;
      pending.buffer += chunk;
      if (pending.buffer.length > BUFFER_LIMIT) {
        pending.buffer = pending.buffer.slice(-BUFFER_LIMIT);
      }
      const reply = findReply(kind, pending.token, pending.buffer);
      if (reply) {
        this.slots[kind] = null;
        this.host.clearTimer(pending.timer);
        this.host.replied?.();
        (pending.resolve as (r: MarkerReplies[typeof kind]) => void)(reply);
      }
      shown = removeReplies(kind, shown);
    }
    return shown;
  }

  /** True while a request of `kind` waits for its reply. */
  isPending(kind: MarkerKind): boolean {
    return this.slots[kind] !== null;
  }

  /** The remote shell's working directory. */
  async probeRemoteCwd(): Promise<string> {
    const reply = await this.request('CWD', probeCwdCommand, MARKER_LIMIT_MS.CWD);
    try {
      return decodeCwd(reply.encoding, reply.payload);
    } catch {
      throw new Error(CWD_UNREADABLE);
    }
  }

  /** Runs `command` in the remote shell; resolves with its exit status. */
  async runRemoteShell(command: string, limitMs?: number): Promise<number> {
    const limit = limitMs && limitMs > 0 ? limitMs : MARKER_LIMIT_MS.SH;
    const reply = await this.request('SH', (t) => runRemoteShellCommand(t, command), limit);
    return reply.status;
  }

  /**
   * Moves the uploaded `writtenFile` to ./`relativePath` below the shell's working directory and
   * checks the size it has there against `expectedSize` (when both are known).
   */
  async moveIntoCwd(
    writtenFile: string,
    relativePath: string,
    expectedSize: number,
  ): Promise<MoveReply> {
    const relative = normalizeRelativePath(relativePath);
    if (!relative) throw new Error(EMPTY_RELATIVE_PATH);
    if (climbsOut(relative)) throw new Error(climbingPathText(relative));
    const reply = await this.request(
      'MOVE',
      (t) => moveIntoCwdCommand(t, writtenFile, relative),
      MARKER_LIMIT_MS.MOVE,
    );
    if (reply.status === MOVE_TARGET_IS_DIR) {
      throw new Error(
        `写入当前目录失败：当前目录下已存在同名文件夹「${relative}」。临时文件：${writtenFile}`,
      );
    }
    if (reply.status !== 0) {
      throw new Error(
        `写入当前目录失败，请确认当前 shell 权限或目标目录状态。临时文件：${writtenFile}`,
      );
    }
    if (expectedSize > 0 && reply.size > 0 && expectedSize !== reply.size) {
      throw new Error(`落盘后大小校验失败，期望 ${expectedSize} 字节，实际 ${reply.size} 字节`);
    }
    return reply;
  }

  /** Packs `sourcePath` into an archive next to it; the reply names the archive. */
  packRemoteSource(sourcePath: string, loginUser: string): Promise<PackReply> {
    return this.request(
      'PACK',
      (t) => packRemoteSourceCommand(t, sourcePath, loginUser),
      MARKER_LIMIT_MS.PACK,
    );
  }

  /** Fails every pending request; the view is going away. */
  dispose(): void {
    this.disposed = true;
    for (const kind of MARKER_KINDS) this.fail(kind, TERMINAL_DISPOSED);
  }

  private fail(kind: MarkerKind, message: string): void {
    const pending = this.slots[kind];
    if (!pending) return;
    this.slots[kind] = null;
    this.host.clearTimer(pending.timer);
    pending.reject(new Error(message));
  }

  private request<K extends MarkerKind>(
    kind: K,
    command: (token: string) => string,
    limitMs: number,
  ): Promise<MarkerReplies[K]> {
    // Refused before the busy rule: a request of this kind still running (its command is what
    // keeps the shell from its prompt) goes on.
    const refused = () => Promise.reject(new Error(MARKER_TIMEOUT[kind]));
    const gate = this.host.mayType?.() ?? true;
    if (gate === false) return refused();
    if (gate === true) return this.start(kind, command, limitMs);
    return gate.then((ok) => {
      if (this.disposed) throw new Error(TERMINAL_DISPOSED);
      return ok ? this.start(kind, command, limitMs) : refused();
    });
  }

  private start<K extends MarkerKind>(
    kind: K,
    command: (token: string) => string,
    limitMs: number,
  ): Promise<MarkerReplies[K]> {
    if (this.disposed) return Promise.reject(new Error(TERMINAL_DISPOSED));
    this.fail(kind, MARKER_BUSY[kind]);
    const token = this.host.newToken();
    const text = command(token);
    return new Promise<MarkerReplies[K]>((resolve, reject) => {
      const pending: Pending<K> = { token, buffer: '', timer: undefined, resolve, reject };
      pending.timer = this.host.setTimer(() => {
        if (this.slots[kind] === pending) {
          this.slots[kind] = null;
          reject(new Error(MARKER_TIMEOUT[kind]));
        }
      }, limitMs);
      (this.slots as Record<MarkerKind, Pending<K> | null>)[kind] = pending;
      // A failed send fails the request at once; the slot stays until its timer, as a reply
      // could still come if the text reached the shell after all.
      this.host.send(text).catch((err: unknown) => {
        reject(err instanceof Error ? err : new Error(String(err)));
      });
    });
  }
}
