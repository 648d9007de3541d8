// Lifetimes of the page's parts. Whatever a part sets up that must end with it (an event
// subscription, a listener, a timer, a watcher) comes back as a Disposable, and the part keeps
// them in one DisposableStore that ends them all when the part ends: one idiom, instead of
// counting rounds or checking a "disposed" flag in every callback. After the lifecycle module of
// xterm.js, where every subscription returns an IDisposable.

export interface Disposable {
  dispose(): void;
}

/** A Disposable that runs `fn` on its first `dispose` only. */
export function toDisposable(fn: () => void): Disposable {
  let done = false;
  return {
    dispose() {
      if (done) return;
      done = true;
      fn();
    },
  };
}

/**
 * Runs every dispose, even when one throws: a broken part must not keep the others alive. The
 * failure is thrown again once all have run.
 */
function disposeAll(items: readonly Disposable[]): void {
  const errors: unknown[] = [];
  for (const item of items) {
    try {
      item.dispose();
    } catch (err) {
      errors.push(err);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length > 1) throw new AggregateError(errors, 'several disposables failed');
}

/**
 * What one owner has set up. Disposed last-first, as things set up later may rest on earlier
 * ones (a subscription that writes into a writer made before it). Once the store is disposed,
 * whatever is added to it is disposed at once: a registration that lands after its owner ended
 * never outlives it.
 */
export class DisposableStore implements Disposable {
  private readonly items = new Set<Disposable>();
  private done = false;

  get isDisposed(): boolean {
    return this.done;
  }

  /** Keeps `item` until the store is cleared or disposed; answers `item`. */
  add<T extends Disposable>(item: T): T {
    if (this.done) item.dispose();
    else this.items.add(item);
    return item;
  }

  /** Forgets `item` without disposing it (it has ended by itself: a timer that fired). */
  delete(item: Disposable): void {
    this.items.delete(item);
  }

  /** Disposes everything kept so far; the store takes more afterwards. */
  clear(): void {
    if (this.items.size === 0) return;
    const items = [...this.items].reverse();
    this.items.clear();
    disposeAll(items);
  }

  dispose(): void {
    if (this.done) return;
    this.done = true;
    this.clear();
  }
}

/**
 * Holds at most one Disposable at a time: setting another disposes the one before (a hide timer
 * started again, a session's subscriptions renewed).
 */
export class MutableDisposable<T extends Disposable = Disposable> implements Disposable {
  private current: T | undefined;
  private done = false;

  get value(): T | undefined {
    return this.current;
  }

  set value(next: T | undefined) {
    if (this.done) {
      next?.dispose();
      return;
    }
    if (next === this.current) return;
    const before = this.current;
    this.current = next;
    before?.dispose();
  }

  /** Disposes the one held; more may be set afterwards. */
  clear(): void {
    this.value = undefined;
  }

  dispose(): void {
    if (this.done) return;
    this.clear();
    this.done = true;
  }
}

/**
 * Runs `fn` once after `ms`, unless disposed first. Disposing after it ran does nothing, so an
 * owner may keep it in its store and forget it.
 */
export function disposableTimeout(fn: () => void, ms: number): Disposable {
  let handle: ReturnType<typeof setTimeout> | null = setTimeout(() => {
    handle = null;
    fn();
  }, ms);
  return {
    dispose() {
      if (handle === null) return;
      clearTimeout(handle);
      handle = null;
    },
  };
}

/** `target.addEventListener(type, listener, options)`, undone by `dispose`. */
export function addDisposableListener(
  target: EventTarget,
  type: string,
  listener: EventListener,
  options?: boolean | AddEventListenerOptions,
): Disposable {
  target.addEventListener(type, listener, options);
  // Removal matches on the capture flag alone. Given as an object: Node's EventTarget (the unit
  // tests') reads a bare `true` here as no capture and leaves the listener in place.
  const capture = typeof options === 'boolean' ? options : (options?.capture ?? false);
  return toDisposable(() => target.removeEventListener(type, listener, { capture }));
}
