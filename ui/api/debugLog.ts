// The page's debug log: its own diagnostics ("ui.*" scopes) and the backend's "app-debug"
// records, newest last. It lives only as long as the page; nothing is written anywhere.
//
// The log is a plain array, not a reactive one: a transfer writes one record per 64 KiB chunk,
// thousands a second at full speed, and anything reactive over the log (the drawer's table) would
// re-render for each. A view follows the log with `watchDebugLog` instead, which hands it at most
// one snapshot per animation frame, and nothing at all while nobody watches.
import type { DebugRecord } from './contract';

export const DEBUG_LOG_LIMIT = 300;

export interface DebugLogEntry {
  /** Milliseconds since the Unix epoch. */
  ts: number;
  scope: string;
  message: string;
  /** Present only when non-empty. */
  sessionId?: string;
  /** Present only when non-empty. */
  serverId?: string;
}

export interface DebugLogExtra {
  ts?: number;
  sessionId?: string | null;
  serverId?: string | null;
}

/** The entries, oldest first; change it only through the functions below. */
export const debugLog: readonly DebugLogEntry[] = [];
const entries = debugLog as DebugLogEntry[];

/** How many entries were ever appended: entry i of the log is number `appended - length + i`. */
let appended = 0;

const watchers = new Set<() => void>();

function changed(): void {
  for (const w of watchers) w();
}

export function pushDebugLog(scope: string, message: string, extra: DebugLogExtra = {}): void {
  const entry: DebugLogEntry = {
    ts: typeof extra.ts === 'number' && Number.isFinite(extra.ts) ? extra.ts : Date.now(),
    scope,
    message,
  };
  if (extra.sessionId) entry.sessionId = extra.sessionId;
  if (extra.serverId) entry.serverId = extra.serverId;
  entries.push(entry);
  appended++;
  if (entries.length > DEBUG_LOG_LIMIT) entries.splice(0, entries.length - DEBUG_LOG_LIMIT);
  changed();
}

/** An "app-debug" record from the backend becomes one entry. */
export function pushDebugRecord(record: DebugRecord): void {
  pushDebugLog(String(record.scope ?? ''), String(record.message ?? ''), {
    ts: record.tsMs,
    sessionId: record.sessionId,
    serverId: record.serverId,
  });
}

export function clearDebugLog(): void {
  entries.splice(0, entries.length);
  changed();
}

/** What a view of the log shows: a copy of the entries, each with a number that never repeats. */
export interface DebugLogSnapshot {
  entries: readonly DebugLogEntry[];
  /** The number of `entries[0]`; entry i has number `first + i` (a stable key for a row). */
  first: number;
}

export function debugLogSnapshot(): DebugLogSnapshot {
  return { entries: entries.slice(), first: appended - entries.length };
}

/** Runs a callback before the next repaint; answers a function that cancels it. */
export type FrameScheduler = (callback: () => void) => () => void;

const nextFrame: FrameScheduler = (callback) => {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => callback());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(callback, 16);
  return () => clearTimeout(id);
};

/**
 * Calls `onChange` with a snapshot of the log once per frame in which the log changed, however
 * many entries arrived during it; never while unsubscribed. Answers the unsubscribe, which also
 * drops a snapshot that is still waiting for its frame.
 */
export function watchDebugLog(
  onChange: (snapshot: DebugLogSnapshot) => void,
  schedule: FrameScheduler = nextFrame,
): () => void {
  let cancel: (() => void) | null = null;
  const watcher = () => {
    if (cancel) return;
    cancel = schedule(() => {
      cancel = null;
      onChange(debugLogSnapshot());
    });
  };
  watchers.add(watcher);
  return () => {
    watchers.delete(watcher);
    cancel?.();
    cancel = null;
  };
}
