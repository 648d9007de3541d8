import { beforeEach, describe, expect, it } from 'vitest';
import {
  DEBUG_LOG_LIMIT,
  clearDebugLog,
  debugLog,
  debugLogSnapshot,
  pushDebugLog,
  pushDebugRecord,
  watchDebugLog,
  type DebugLogSnapshot,
  type FrameScheduler,
} from './debugLog';

beforeEach(() => clearDebugLog());

describe('debug log', () => {
  it('keeps the newest 300: the 301st entry drops the first', () => {
    for (let i = 1; i <= 301; i++) pushDebugLog('ui.test', `entry ${i}`, { ts: i });
    expect(debugLog).toHaveLength(DEBUG_LOG_LIMIT);
    expect(debugLog[0]!.message).toBe('entry 2');
    expect(debugLog[299]!.message).toBe('entry 301');
  });

  it.each([
    ['no ids', {}, {}],
    ['empty ids', { sessionId: '', serverId: '' }, {}],
    ['null ids', { sessionId: null, serverId: null }, {}],
    ['both ids', { sessionId: 'S', serverId: 'V' }, { sessionId: 'S', serverId: 'V' }],
  ])('an entry with %s carries only the non-empty ones', (_name, extra, ids) => {
    pushDebugLog('ui.connect', 'double click connect', { ts: 5, ...extra });
    expect(debugLog[0]).toStrictEqual({
      ts: 5,
      scope: 'ui.connect',
      message: 'double click connect',
      ...ids,
    });
  });

  it('stamps the current time when none is given', () => {
    const before = Date.now();
    pushDebugLog('ui.local', 'x');
    expect(debugLog[0]!.ts).toBeGreaterThanOrEqual(before);
    expect(debugLog[0]!.ts).toBeLessThanOrEqual(Date.now());
  });

  it('maps an app-debug record, time included', () => {
    pushDebugRecord({
      tsMs: 42,
      scope: 'ssh.run',
      message: 'spawn',
      sessionId: null,
      serverId: 'V',
    });
    expect(debugLog[0]).toStrictEqual({
      ts: 42,
      scope: 'ssh.run',
      message: 'spawn',
      serverId: 'V',
    });
  });
});

// A frame clock the test turns by hand: callbacks wait until `frame()`.
function frames() {
  let queue: { run: () => void; cancelled: boolean }[] = [];
  const schedule: FrameScheduler = (run) => {
    const item = { run, cancelled: false };
    queue.push(item);
    return () => {
      item.cancelled = true;
    };
  };
  return {
    schedule,
    pending: () => queue.filter((i) => !i.cancelled).length,
    frame() {
      const due = queue;
      queue = [];
      for (const i of due) if (!i.cancelled) i.run();
    },
  };
}

describe('watching the log', () => {
  it('a flood of entries within one frame costs one snapshot, with the newest entries', () => {
    const clock = frames();
    const seen: DebugLogSnapshot[] = [];
    const off = watchDebugLog((s) => seen.push(s), clock.schedule);
    const next = debugLogSnapshot().first; // the log is empty: the number the next entry gets
    for (let i = 1; i <= 1000; i++) pushDebugLog('ssh.upload', `progress ${i}`);
    expect(clock.pending()).toBe(1);
    expect(seen).toEqual([]);
    clock.frame();
    expect(seen).toHaveLength(1);
    expect(seen[0]!.entries).toHaveLength(DEBUG_LOG_LIMIT);
    expect(seen[0]!.entries.at(-1)!.message).toBe('progress 1000');
    // Each row keeps its number as older ones fall out, so a view can key its rows by it.
    expect(seen[0]!.first).toBe(next + 700);
    pushDebugLog('ssh.upload', 'progress 1001');
    clock.frame();
    expect(seen[1]!.first).toBe(next + 701);
    expect(seen[1]!.entries[0]).toBe(seen[0]!.entries[1]);
    // A frame without news hands out nothing.
    clock.frame();
    expect(seen).toHaveLength(2);
    off();
  });

  it('a snapshot is a copy: later entries do not change what a view holds', () => {
    const clock = frames();
    let held: DebugLogSnapshot | null = null;
    const off = watchDebugLog((s) => (held = s), clock.schedule);
    pushDebugLog('ui.tabs', 'one');
    clock.frame();
    pushDebugLog('ui.tabs', 'two');
    expect(held!.entries.map((e) => e.message)).toEqual(['one']);
    off();
  });

  it('costs nothing once unsubscribed, and drops the snapshot still waiting for its frame', () => {
    const clock = frames();
    const seen: DebugLogSnapshot[] = [];
    const off = watchDebugLog((s) => seen.push(s), clock.schedule);
    pushDebugLog('ui.connect', 'before');
    off();
    expect(clock.pending()).toBe(0);
    for (let i = 0; i < 500; i++) pushDebugLog('ssh.upload', `while closed ${i}`);
    clock.frame();
    expect(clock.pending()).toBe(0);
    expect(seen).toEqual([]);
    // The entries are kept all the same.
    expect(debugLog.at(-1)!.message).toBe('while closed 499');
  });

  it('clearing is a change the view sees', () => {
    const clock = frames();
    const seen: DebugLogSnapshot[] = [];
    pushDebugLog('ui.tabs', 'x');
    const off = watchDebugLog((s) => seen.push(s), clock.schedule);
    clearDebugLog();
    clock.frame();
    expect(seen.map((s) => s.entries.length)).toEqual([0]);
    off();
  });
});
