// Writes a terminal's output into its widget at most once per animation frame, and acknowledges
// to the backend what the widget has parsed.
//
// A widget write has a fixed cost whatever its size, so a fast stream arriving as many events is
// gathered and written as one piece per frame. Typing must not wait for a frame, though: the first
// piece after a quiet frame is written at once, so a keystroke's echo is parsed as soon as it
// arrives. Acknowledgements are counted per session (a tab moves to a new session on reconnect)
// and per connection of the page the output came by, and sent once the widget has parsed the
// write that carried them, so a slow widget slows the backend down instead of piling up in the
// page.
//
// A flood of output (a `cat` of a big file) is written less often still, in bigger pieces: every
// write costs the widget a render of the whole screen in the next frame, and while the screen
// scrolls by faster than anyone can read, parsing is the only work worth the time. The widget
// parses one write in one go, so a cap on a write's size bounds how long the page stays busy.

export interface FrameScheduler {
  /**
   * Runs `fn` at the next animation frame, or by a timer where no frame comes (a hidden browser
   * document gets none). Answers a function that cancels it.
   */
  nextFrame(fn: () => void): () => void;
  /** Milliseconds from any fixed origin. */
  now(): number;
}

/** The widget side: `parsed` runs once the widget has parsed `text`. */
export type WriteSink = (text: string, parsed: () => void) => void;
/** `connection` is the one the output arrived on (see `Transport.connection()`). */
export type AckSink = (sessionId: string, units: number, connection: number) => void;
/** The widget's cursor column once everything handed to it is parsed: 0 at a row's start. */
export type CursorColumn = () => number;

/**
 * When a pending frame is this late, frames are not coming (a hidden document, a busy page) and
 * arriving output is written without waiting for it; browsers throttle the timer fallback of a
 * hidden document to a second or more.
 */
export const OVERDUE_FRAME_MS = 50;

/** A write at least this big (UTF-16 units) means output is flooding in. */
export const FLOOD_WRITE_UNITS = 32 * 1024;
/** While output floods in, the widget is written at most this often... */
export const FLOOD_INTERVAL_MS = 48;
/**
 * ...unless this much is gathered, which is about what a widget parses in that time. It is also
 * what all the page's terminals together may hand their widgets in that time, so that ten tabs
 * flooding at once keep the page as responsive as one.
 */
export const MAX_FLOOD_WRITE_UNITS = 1 << 20;
/** What a write may always carry, whatever the other terminals took: every tab moves on. */
export const MIN_WRITE_UNITS = 32 * 1024;

/**
 * Units the page's terminals may write, shared by all of them: refills at MAX_FLOOD_WRITE_UNITS
 * per FLOOD_INTERVAL_MS and holds no more than that.
 */
export class WriteBudget {
  private tokens = MAX_FLOOD_WRITE_UNITS;
  private at = Number.NEGATIVE_INFINITY;

  /** How much of `want` a write may carry now; at least MIN_WRITE_UNITS. */
  grant(now: number, want: number): number {
    const refill = Number.isFinite(this.at) ? ((now - this.at) * MAX_FLOOD_WRITE_UNITS) / FLOOD_INTERVAL_MS : MAX_FLOOD_WRITE_UNITS;
    this.at = now;
    this.tokens = Math.min(MAX_FLOOD_WRITE_UNITS, this.tokens + Math.max(0, refill));
    const granted = Math.min(want, Math.max(MIN_WRITE_UNITS, this.tokens));
    this.tokens = Math.max(0, this.tokens - granted);
    return granted;
  }
}

const pageBudget = new WriteBudget();

/**
 * Units the backend counted for output of a session on one connection, owed until the widget
 * parsed up to `end`.
 */
interface Owed {
  sessionId: string;
  units: number;
  connection: number;
  end: number;
}

export class OutputWriter {
  private text = '';
  // Positions count every unit gathered since the start; `written` is where the text begins.
  private gatheredEnd = 0;
  private written = 0;
  private owed: Owed[] = [];
  private cancelFrame: (() => void) | null = null;
  private lastWrite = Number.NEGATIVE_INFINITY;
  private lastWriteUnits = 0;
  private frameAskedAt = Number.NEGATIVE_INFINITY;
  private disposed = false;
  // Where the terminal's own lines begin (positions as above), and writes not parsed yet.
  private rowStarts: number[] = [];
  private unparsed = 0;

  constructor(
    private readonly sink: WriteSink,
    private readonly ack: AckSink,
    private readonly scheduler: FrameScheduler,
    private readonly budget: WriteBudget = pageBudget,
    private readonly column: CursorColumn | null = null,
  ) {}

  /**
   * Output of `sessionId` that arrived on `connection`: `shown` goes on screen, `units` is what
   * the backend counted.
   */
  output(sessionId: string, shown: string, units: number, connection: number): void {
    if (this.disposed) return;
    this.append(shown);
    if (units > 0 && sessionId) {
      this.owed.push({ sessionId, units, connection, end: this.gatheredEnd });
    }
    this.arrived();
  }

  /**
   * The terminal's own lines, in order with the output around them. Each begins a row of its
   * own: where the output before it left the cursor inside a row (a shell's prompt, a download
   * that ended as the prompt came back), a line break goes first.
   */
  line(text: string): void {
    if (this.disposed || !text) return;
    if (this.column && !this.text.endsWith('\r\n')) this.rowStarts.push(this.gatheredEnd);
    this.append(text);
    this.arrived();
  }

  /** Writes whatever is gathered now (the widget is about to be shown). */
  flush(): void {
    if (this.disposed || !this.gathered()) return;
    this.stopFrame();
    this.writeNow(this.text.length);
    this.startFrame();
  }

  /**
   * Stops for good. Output received but never written is acknowledged all the same: the backend
   * counted it against this page, and nobody will ever write it.
   */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopFrame();
    this.text = '';
    this.rowStarts = [];
    this.sendAcks(this.takeAcks(Number.POSITIVE_INFINITY));
  }

  private append(text: string): void {
    this.text += text;
    this.gatheredEnd += text.length;
  }

  private gathered(): boolean {
    return this.text.length > 0 || this.owed.length > 0;
  }

  private arrived(): void {
    if (this.cancelFrame === null) {
      // A quiet frame before this: nothing to gather with, so no reason to wait.
      this.write();
      this.startFrame();
    } else if (this.scheduler.now() - this.frameAskedAt >= OVERDUE_FRAME_MS && !this.holdForFlood()) {
      this.write();
    }
  }

  private startFrame(): void {
    this.frameAskedAt = this.scheduler.now();
    this.cancelFrame = this.scheduler.nextFrame(() => {
      this.cancelFrame = null;
      // A frame with nothing gathered ends the busy spell; the next output goes at once.
      if (this.disposed || !this.gathered()) return;
      if (!this.holdForFlood()) this.write();
      this.startFrame();
    });
  }

  private stopFrame(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  // Small output (an echo, a full-screen program's redraw) never waits more than a frame.
  private holdForFlood(): boolean {
    return (
      this.lastWriteUnits >= FLOOD_WRITE_UNITS &&
      this.scheduler.now() - this.lastWrite < FLOOD_INTERVAL_MS &&
      this.text.length < MAX_FLOOD_WRITE_UNITS
    );
  }

  // Writes as much as the page's budget lets through; the rest waits for a later frame.
  private write(): void {
    this.writeNow(this.budget.grant(this.scheduler.now(), this.text.length));
  }

  private writeNow(most: number): void {
    let n = Math.min(most, this.text.length);
    // Only the widget knows where its cursor is, once it has parsed all it was given: a write
    // ends where a line of the terminal's own begins, and that line waits for the parse (a later
    // frame takes it).
    let rowBreak = '';
    if (this.column && this.rowStarts[0] === this.written) {
      if (this.unparsed > 0) return;
      this.rowStarts.shift();
      if (this.column() !== 0) rowBreak = '\r\n';
    }
    const next = this.rowStarts[0];
    if (next !== undefined) n = Math.min(n, next - this.written);
    this.lastWrite = this.scheduler.now();
    // A surrogate pair stays in one write.
    if (n < this.text.length && n > 0) {
      const c = this.text.charCodeAt(n - 1);
      if (c >= 0xd800 && c <= 0xdbff) n -= 1;
    }
    const text = rowBreak + this.text.slice(0, n);
    this.text = this.text.slice(n);
    this.written += n;
    this.lastWriteUnits = n;
    // Output is acknowledged with the write that carries its last unit.
    const acks = this.takeAcks(this.written);
    if (!text) {
      // Only hidden marker replies: nothing to parse, so nothing to wait for.
      this.sendAcks(acks);
      return;
    }
    this.unparsed++;
    this.sink(text, () => {
      this.unparsed--;
      this.sendAcks(acks);
    });
  }

  private takeAcks(upTo: number): Owed[] {
    // Summed per session and connection, in the order they first appear.
    const sums = new Map<string, Owed>();
    let k = 0;
    for (; k < this.owed.length && this.owed[k]!.end <= upTo; k++) {
      const o = this.owed[k]!;
      const key = `${o.connection}\n${o.sessionId}`;
      const sum = sums.get(key);
      if (sum) sum.units += o.units;
      else sums.set(key, { ...o });
    }
    if (k > 0) this.owed = this.owed.slice(k);
    return [...sums.values()];
  }

  private sendAcks(acks: Owed[]): void {
    for (const { sessionId, units, connection } of acks) this.ack(sessionId, units, connection);
  }
}

/** Animation frames where the document gets them, raced by a timer where it does not. */
export function browserFrameScheduler(fallbackMs = OVERDUE_FRAME_MS): FrameScheduler {
  return {
    now: () => performance.now(),
    nextFrame(fn) {
      let done = false;
      const run = () => {
        if (done) return;
        done = true;
        cancel();
        fn();
      };
      const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : null;
      const timer = setTimeout(run, fallbackMs);
      const cancel = () => {
        done = true;
        if (frame !== null) cancelAnimationFrame(frame);
        clearTimeout(timer);
      };
      return cancel;
    },
  };
}
