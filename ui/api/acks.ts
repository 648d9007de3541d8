// Acknowledgements of terminal output, gathered into one frame per short window.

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
