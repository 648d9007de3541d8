import { beforeEach, describe, expect, it } from 'vitest';
import { computed } from 'vue';
import {
  DEBUG_LOG_LIMIT,
  clearDebugLog,
  debugLog,
  pushDebugLog,
  pushDebugRecord,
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

  it('is reactive, so a view over it follows pushes and clearing', () => {
    const last = computed(() => debugLog[debugLog.length - 1]?.message ?? '(empty)');
    expect(last.value).toBe('(empty)');
    pushDebugLog('ui.tabs', 'removeTab');
    expect(last.value).toBe('removeTab');
    clearDebugLog();
    expect(last.value).toBe('(empty)');
  });
});
