import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DisposableStore,
  MutableDisposable,
  addDisposableListener,
  disposableTimeout,
  toDisposable,
  type Disposable,
} from './lifecycle';

/** A disposable that writes its name into `log` each time it is disposed. */
function logged(log: string[], name: string): Disposable {
  return { dispose: () => log.push(name) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('DisposableStore', () => {
  it('disposes what it holds once, last first; a second dispose does nothing', () => {
    const log: string[] = [];
    const store = new DisposableStore();
    for (const name of ['widget', 'writer', 'subscription']) store.add(logged(log, name));
    store.dispose();
    store.dispose();
    expect(log).toEqual(['subscription', 'writer', 'widget']);
    expect(store.isDisposed).toBe(true);
  });

  it('disposes at once what is added after it ended, and still answers it', () => {
    const log: string[] = [];
    const store = new DisposableStore();
    store.dispose();
    const late = logged(log, 'late');
    expect(store.add(late)).toBe(late);
    expect(log).toEqual(['late']);
    store.dispose();
    expect(log).toEqual(['late']);
  });

  it('clear ends what it holds and takes more afterwards; a deleted item is left alone', () => {
    const log: string[] = [];
    const store = new DisposableStore();
    store.add(logged(log, 'first session'));
    const fired = store.add(logged(log, 'fired timer'));
    store.delete(fired);
    store.clear();
    expect(log).toEqual(['first session']);
    store.add(logged(log, 'second session'));
    expect(log).toEqual(['first session']);
    store.dispose();
    expect(log).toEqual(['first session', 'second session']);
  });

  it.each([
    ['one failure is thrown as it is', 1, (e: unknown) => expect(e).toEqual(new Error('broken 0'))],
    [
      'several come as one AggregateError',
      2,
      (e: unknown) => expect((e as AggregateError).errors).toHaveLength(2),
    ],
  ])('a dispose that throws keeps none of the others alive: %s', (_what, broken, check) => {
    const log: string[] = [];
    const store = new DisposableStore();
    store.add(logged(log, 'a'));
    for (let i = 0; i < broken; i++) {
      store.add({
        dispose: () => {
          throw new Error(`broken ${i}`);
        },
      });
    }
    store.add(logged(log, 'b'));
    let thrown: unknown;
    try {
      store.dispose();
    } catch (e) {
      thrown = e;
    }
    check(thrown);
    expect(log).toEqual(['b', 'a']);
    expect(store.isDisposed).toBe(true);
  });
});

describe('toDisposable', () => {
  it('runs its function on the first dispose only', () => {
    let runs = 0;
    const d = toDisposable(() => runs++);
    d.dispose();
    d.dispose();
    expect(runs).toBe(1);
  });
});

describe('MutableDisposable', () => {
  it('setting another disposes the one before; the same one again is kept', () => {
    const log: string[] = [];
    const slot = new MutableDisposable();
    const first = logged(log, 'first');
    slot.value = first;
    slot.value = first;
    expect(log).toEqual([]);
    slot.value = logged(log, 'second');
    expect(log).toEqual(['first']);
    slot.clear();
    expect(log).toEqual(['first', 'second']);
    expect(slot.value).toBeUndefined();
  });

  it('once disposed, what is set is disposed at once and not kept', () => {
    const log: string[] = [];
    const slot = new MutableDisposable();
    slot.value = logged(log, 'held');
    slot.dispose();
    slot.value = logged(log, 'late');
    expect(log).toEqual(['held', 'late']);
    expect(slot.value).toBeUndefined();
  });
});

describe('disposableTimeout', () => {
  it('runs once after its time unless disposed first; disposing after it ran is harmless', () => {
    vi.useFakeTimers();
    let runs = 0;
    const fired = disposableTimeout(() => runs++, 100);
    const cancelled = disposableTimeout(() => runs++, 100);
    vi.advanceTimersByTime(99);
    cancelled.dispose();
    expect(runs).toBe(0);
    vi.advanceTimersByTime(1);
    expect(runs).toBe(1);
    fired.dispose();
    vi.advanceTimersByTime(1000);
    expect(runs).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('in a disposed store, a timer never runs', () => {
    vi.useFakeTimers();
    const store = new DisposableStore();
    store.dispose();
    let runs = 0;
    store.add(disposableTimeout(() => runs++, 10));
    vi.advanceTimersByTime(100);
    expect(runs).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('addDisposableListener', () => {
  it('hears the event until disposed, also a capturing listener', () => {
    const target = new EventTarget();
    const heard: string[] = [];
    const plain = addDisposableListener(target, 'ping', () => heard.push('plain'));
    const capturing = addDisposableListener(target, 'ping', () => heard.push('capture'), true);
    target.dispatchEvent(new Event('ping'));
    plain.dispose();
    capturing.dispose();
    target.dispatchEvent(new Event('ping'));
    expect(heard).toEqual(['plain', 'capture']);
  });
});
