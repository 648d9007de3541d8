// Keeps the backend's terminal size equal to the widget's. Callers run it on every occasion that
// may change the size (window and container resizes, font changes, a new session) without
// debouncing: a size already sent for the session is not sent again.

export interface SizedWidget {
  /** Fits the widget to its container. */
  fit(): void;
  readonly cols: number;
  readonly rows: number;
}

export class SizeSync {
  private lastSent = '';

  constructor(
    private readonly widget: SizedWidget,
    private readonly resize: (sessionId: string, cols: number, rows: number) => void,
  ) {}

  propagate(sessionId: string | null): void {
    this.widget.fit();
    const { cols, rows } = this.widget;
    if (!sessionId || !cols || !rows) return;
    const key = `${sessionId}:${cols}x${rows}`;
    if (key === this.lastSent) return;
    // Stored before the call: a failed resize is not retried for the same size.
    this.lastSent = key;
    this.resize(sessionId, cols, rows);
  }

  /** A new session starts with no size sent. */
  reset(): void {
    this.lastSent = '';
  }
}
