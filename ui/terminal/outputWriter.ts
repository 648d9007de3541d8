// Writes a terminal's output into its widget at most once per animation frame, and acknowledges
// to the backend what the widget has parsed.
//
// A widget write has a fixed cost whatever its size, so a fast stream arriving as many events is
// gathered and written as one piece per frame. Typing must not wait for a frame, though: the first
// piece after a quiet frame is written at once, so a keystroke's echo is parsed as soon as it
// arrives. Acknowledgements are counted per session (a tab moves to a new session on reconnect)
// and sent once the widget has parsed the write that carried them, so a slow widget slows the
// backend down instead of piling up in the page.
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
export type AckSink = (sessionId: string, units: number) => void;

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
/** ...unless this much is gathered, which is about what a widget parses in that time. */
export const MAX_FLOOD_WRITE_UNITS = 1 << 20;

export class OutputWriter {
  private text = '';
  private readonly acks = new Map<string, number>();
  private cancelFrame: (() => void) | null = null;
  private lastWrite = Number.NEGATIVE_INFINITY;
  private lastWriteUnits = 0;
  private frameAskedAt = Number.NEGATIVE_INFINITY;
  private disposed = false;

  constructor(
    private readonly sink: WriteSink,
    private readonly ack: AckSink,
    private readonly scheduler: FrameScheduler,
  ) {}

  /** Output of `sessionId`: `shown` goes on screen, `units` is what the backend counted. */
  output(sessionId: string, shown: string, units: number): void {
    if (this.disposed) return;
    if (units > 0 && sessionId) this.acks.set(sessionId, (this.acks.get(sessionId) ?? 0) + units);
    this.text += shown;
    this.arrived();
  }

  /** The terminal's own lines, in order with the output around them. */
  line(text: string): void {
    if (this.disposed || !text) return;
    this.text += text;
    this.arrived();
  }

  /** Writes whatever is gathered now (the widget is about to be shown). */
  flush(): void {
    if (this.disposed || !this.gathered()) return;
    this.stopFrame();
    this.writeNow();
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
    this.sendAcks(this.takeAcks());
  }

  private gathered(): boolean {
    return this.text.length > 0 || this.acks.size > 0;
  }

  private arrived(): void {
    if (this.cancelFrame === null) {
      // A quiet frame before this: nothing to gather with, so no reason to wait.
      this.writeNow();
      this.startFrame();
    } else if (this.scheduler.now() - this.frameAskedAt >= OVERDUE_FRAME_MS && !this.holdForFlood()) {
      this.writeNow();
    }
  }

  private startFrame(): void {
    this.frameAskedAt = this.scheduler.now();
    this.cancelFrame = this.scheduler.nextFrame(() => {
      this.cancelFrame = null;
      // A frame with nothing gathered ends the busy spell; the next output goes at once.
      if (this.disposed || !this.gathered()) return;
      if (!this.holdForFlood()) this.writeNow();
      this.startFrame();
    });
  }

  // Small output (an echo, a full-screen program's redraw) never waits more than a frame.
  private holdForFlood(): boolean {
    return (
      this.lastWriteUnits >= FLOOD_WRITE_UNITS &&
      this.scheduler.now() - this.lastWrite < FLOOD_INTERVAL_MS &&
      this.text.length < MAX_FLOOD_WRITE_UNITS
    );
  }

  private stopFrame(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
  }

  private writeNow(): void {
    this.lastWrite = this.scheduler.now();
    const text = this.text;
    const acks = this.takeAcks();
    this.text = '';
    this.lastWriteUnits = text.length;
    if (!text) {
      // Only hidden marker replies: nothing to parse, so nothing to wait for.
      this.sendAcks(acks);
      return;
    }
    this.sink(text, () => this.sendAcks(acks));
  }

  private takeAcks(): [string, number][] {
    const list = [...this.acks];
    this.acks.clear();
    return list;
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
