// When a command of ours may be typed into a terminal's shell: at its prompt (see ./promptGate),
// or, right after one of our commands replied, once the prompt that follows the reply is parsed.
import { disposableTimeout, type Disposable } from '../lifecycle';
import { atShellPrompt, type ScreenModes } from './promptGate';

/**
 * How long after one of our commands replied its shell may take to show the prompt again (the
 * prompt's output can still be on its way or not yet parsed when the reply has been read).
 */
export const PROMPT_GRACE_MS = 3000;

export class PromptWait implements Disposable {
  private lastReplyAt = -Infinity;
  /** Each looks for the prompt again after a write is parsed. */
  private readonly waiters = new Set<() => void>();
  private ended = false;

  /** `modes`: the widget's screen modes as of its last parsed write. */
  constructor(private readonly modes: () => ScreenModes) {}

  private atPrompt(): boolean {
    return atShellPrompt(this.modes());
  }

  /** A reply of ours has just been read: its command is done and the prompt is on its way. */
  replied(): void {
    this.lastReplyAt = Date.now();
  }

  /** The widget has parsed a write: the prompt may be on its screen now. */
  parsed(): void {
    if (this.waiters.size === 0) return;
    for (const check of [...this.waiters]) check();
  }

  mayType(): boolean | Promise<boolean> {
    if (this.ended) return false;
    if (this.atPrompt()) return true;
    if (Date.now() - this.lastReplyAt > PROMPT_GRACE_MS) return false;
    // One of our commands has just finished: wait for its prompt, a little.
    return new Promise<boolean>((resolve) => {
      const done = (ok: boolean) => {
        timer.dispose();
        this.waiters.delete(check);
        resolve(ok);
      };
      const check = () => {
        if (this.ended) done(false);
        else if (this.atPrompt()) done(true);
      };
      const timer = disposableTimeout(() => done(false), PROMPT_GRACE_MS);
      this.waiters.add(check);
    });
  }

  /** The terminal is gone: every waiter hears no, and so does every later ask. */
  dispose(): void {
    this.ended = true;
    for (const check of [...this.waiters]) check();
  }
}
