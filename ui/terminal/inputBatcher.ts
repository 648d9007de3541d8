// Keystrokes go to the backend in small batches: what the widget reports within one processing
// step leaves as one command, and keys that end or interrupt a line leave at once so the shell
// reacts without delay.

// Enter, line feed, Backspace (DEL) and Ctrl+C.
// eslint-disable-next-line no-control-regex
const IMMEDIATE = /[\r\n\x7f\x03]/;

export interface BatcherHost {
  send(text: string): void;
  schedule(fn: () => void): unknown;
  cancel(handle: unknown): void;
}

// "Right after the current processing step" is a microtask: a zero-delay timer would wait for
// the browser's next frame first (about 10 ms in Chromium), on every key typed.
export function defaultBatcherHost(send: (text: string) => void): BatcherHost {
  return {
    send,
    schedule: (fn) => {
      const handle = { cancelled: false };
      queueMicrotask(() => {
        if (!handle.cancelled) fn();
      });
      return handle;
    },
    cancel: (handle) => {
      (handle as { cancelled: boolean }).cancelled = true;
    },
  };
}

export class InputBatcher {
  private pending = '';
  private scheduled: unknown = null;

  constructor(private readonly host: BatcherHost) {}

  push(text: string): void {
    if (!text) return;
    this.pending += text;
    // Arrow and function keys start with ESC; sent at once so that a following key cannot be
    // mistaken for part of the sequence.
    if (IMMEDIATE.test(text) || text.startsWith('\x1b')) {
      this.flush();
    } else if (this.scheduled === null) {
      this.scheduled = this.host.schedule(() => this.flush());
    }
  }

  flush(): void {
    if (this.scheduled !== null) {
      this.host.cancel(this.scheduled);
      this.scheduled = null;
    }
    if (!this.pending) return;
    const text = this.pending;
    this.pending = '';
    this.host.send(text);
  }

  /** Forgets pending input (the view is going away). */
  drop(): void {
    if (this.scheduled !== null) this.host.cancel(this.scheduled);
    this.scheduled = null;
    this.pending = '';
  }
}
