// The page's debug log: its own diagnostics ("ui.*" scopes) and the backend's "app-debug"
// records, newest last. It lives only as long as the page; nothing is written anywhere.
import { shallowReactive } from 'vue';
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

/** Reactive, so a component can show it directly; change it only through the functions below. */
export const debugLog: DebugLogEntry[] = shallowReactive<DebugLogEntry[]>([]);

export function pushDebugLog(scope: string, message: string, extra: DebugLogExtra = {}): void {
  const entry: DebugLogEntry = {
    ts: typeof extra.ts === 'number' && Number.isFinite(extra.ts) ? extra.ts : Date.now(),
    scope,
    message,
  };
  if (extra.sessionId) entry.sessionId = extra.sessionId;
  if (extra.serverId) entry.serverId = extra.serverId;
  debugLog.push(entry);
  if (debugLog.length > DEBUG_LOG_LIMIT) debugLog.splice(0, debugLog.length - DEBUG_LOG_LIMIT);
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
  debugLog.splice(0, debugLog.length);
}
