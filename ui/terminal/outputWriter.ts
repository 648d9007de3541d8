// Writes a terminal's output into its widget, and acknowledges to the backend what the widget
// has parsed.
//
// A widget write has a fixed cost whatever its size, so a fast stream arriving as many events is
// gathered and written as one piece per frame. Typing must not wait for a frame, though: the first
// piece after a quiet frame is written at once, so a keystroke's echo is parsed as soon as it
// arrives. Acknowledgements are counted per session (a tab moves to a new session on reconnect)
// and sent once the widget has parsed the write that carried them, so a slow widget slows the
// backend down instead of piling up in the page.
//
// The widget parses each write whole, in one task of the page, once the tasks queued before it
// have run. Output handed over faster than it is parsed therefore queues inside the widgets, and
// with several terminals flooding at once a timer or a key press waits behind all of it (seconds,
// with ten tabs). So a terminal hands its widget the next piece only once the last one is parsed,
// and what all the page's terminals have handed over and not yet seen parsed is bounded: the page
// never waits behind more than a few tens of milliseconds of parsing. A stream still moves as fast
// as its widget parses, since the next piece goes the moment the last is done.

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
export type AckSink = (sessionId: string, units: number) => void;

/**
 * When a pending frame is this late, frames are not coming (a hidden document, a busy page) and
 * arriving output is written without waiting for it; browsers throttle the timer fallback of a
 * hidden document to a second or more.
 */
export const OVERDUE_FRAME_MS = 50;

/**
 * What the page's terminals together may have handed their widgets and not seen parsed yet (UTF-16
 * units): a few tens of milliseconds of parsing on a slow machine. It is also the most one write
 * carries.
 */
export const PAGE_UNPARSED_UNITS = 256 * 1024;
/** What a write may always carry, whatever the other terminals took: every tab moves on. */
export const MIN_WRITE_UNITS = 16 * 1024;

/** Units handed to the page's widgets and not parsed yet, shared by all its terminals. */
export class WriteBudget {
  private unparsed = 0;

  /** How much of `want` a write may carry now; at least MIN_WRITE_UNITS. */
  grant(want: number): number {
    const granted = Math.min(want, PAGE_UNPARSED_UNITS, Math.max(MIN_WRITE_UNITS, PAGE_UNPARSED_UNITS - this.unparsed));
    this.unparsed += granted;
    return granted;
  }

  /** A write of `units` granted before was parsed (or will never be). */
  release(units: number): void {
    this.unparsed = Math.max(0, this.unparsed - units);
  }

  /** What is handed over and not parsed yet. */
  get outstanding(): number {
    return this.unparsed;
  }
}

const pageBudget = new WriteBudget();

/** Units the backend counted for output of a session, owed until the widget parsed up to `end`. */
interface Owed {
  sessionId: string;
  units: number;
  end: number;
}

export class OutputWriter {
  private text = '';
  // Positions count every unit gathered since the start; `written` is where the text begins.
  private gatheredEnd = 0;
  private written = 0;
  private owed: Owed[] = [];
  private cancelFrame: (() => void) | null = null;
  // Units of this terminal's writes that the widget has not parsed yet, counted in the budget.
  private unparsed = 0;
  private unparsedWrites = 0;
  private frameAskedAt = Number.NEGATIVE_INFINITY;
  private disposed = false;

  constructor(
    private readonly sink: WriteSink,
    private readonly ack: AckSink,
    private readonly scheduler: FrameScheduler,
    private readonly budget: WriteBudget = pageBudget,
  ) {}

  /** Output of `sessionId`: `shown` goes on screen, `units` is what the backend counted. */
  output(sessionId: string, shown: string, units: number): void {
    if (this.disposed) return;
    this.append(shown);
    if (units > 0 && sessionId) this.owed.push({ sessionId, units, end: this.gatheredEnd });
    this.arrived();
  }

  /** The terminal's own lines, in order with the output around them. */
  line(text: string): void {
    if (this.disposed || !text) return;
    this.append(text);
    this.arrived();
  }

  /** Writes whatever is gathered now (the widget is about to be shown). */
  flush(): void {
    if (this.disposed || !this.gathered()) return;
    this.stopFrame();
    this.writeNow(this.text.length, false);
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
    // A disposed widget may never report its writes parsed; the page's budget must not wait.
    this.budget.release(this.unparsed);
    this.unparsed = 0;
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
    // The widget is still parsing the last piece: this one follows as soon as it is done.
    if (this.unparsedWrites > 0) return;
    if (this.cancelFrame === null) {
      // A quiet frame before this: nothing to gather with, so no reason to wait.
      this.write();
      this.startFrame();
    } else if (this.scheduler.now() - this.frameAskedAt >= OVERDUE_FRAME_MS) {
      this.write();
    }
  }

  private startFrame(): void {
    this.frameAskedAt = this.scheduler.now();
    this.cancelFrame = this.scheduler.nextFrame(() => {
      this.cancelFrame = null;
      // A frame with nothing gathered ends the busy spell; the next output goes at once.
      if (this.disposed || !this.gathered()) return;
      if (this.unparsedWrites === 0) this.write();
      this.startFrame();
    });
  }

  private stopFrame(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  // Writes as much as the page's budget lets through; the rest follows once this is parsed.
  private write(): void {
    if (!this.text) {
      this.writeNow(0);
      return;
    }
    const granted = this.budget.grant(this.text.length);
    const n = this.writeNow(granted);
    // A surrogate pair kept for the next write gives its unit back.
    if (n < granted) this.budget.release(granted - n);
  }

  // Writes up to `most` units (all gathered when `most` is the whole text), counted as unparsed
  // against the budget; answers how many went.
  private writeNow(most: number, counted = true): number {
    let n = Math.min(most, this.text.length);
    // A surrogate pair stays in one write.
    if (n < this.text.length && n > 0) {
      const c = this.text.charCodeAt(n - 1);
      if (c >= 0xd800 && c <= 0xdbff) n -= 1;
    }
    const text = this.text.slice(0, n);
    this.text = this.text.slice(n);
    this.written += n;
    // Output is acknowledged with the write that carries its last unit.
    const acks = this.takeAcks(this.written);
    if (!text) {
      // Only hidden marker replies: nothing to parse, so nothing to wait for.
      this.sendAcks(acks);
      return 0;
    }
    const budgeted = counted ? n : 0;
    this.unparsed += budgeted;
    this.unparsedWrites += 1;
    this.sink(text, () => this.parsed(budgeted, acks));
    return n;
  }

  private parsed(budgeted: number, acks: [string, number][]): void {
    this.sendAcks(acks);
    if (this.disposed) return;
    this.unparsed -= budgeted;
    this.unparsedWrites -= 1;
    this.budget.release(budgeted);
    // What gathered meanwhile goes now: the stream moves as fast as the widget parses.
    if (this.unparsedWrites === 0 && this.text) this.write();
  }

  private takeAcks(upTo: number): [string, number][] {
    const sums = new Map<string, number>();
    let k = 0;
    for (; k < this.owed.length && this.owed[k]!.end <= upTo; k++) {
      const o = this.owed[k]!;
      sums.set(o.sessionId, (sums.get(o.sessionId) ?? 0) + o.units);
    }
    if (k > 0) this.owed = this.owed.slice(k);
    return [...sums];
  }

  private sendAcks(acks: [string, number][]): void {
    for (const [sessionId, units] of acks) this.ack(sessionId, units);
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
