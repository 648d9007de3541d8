import { describe, expect, it, vi } from 'vitest';
import {
  BOOT_COLLECTOR_URL,
  entryStartedRecord,
  pageLoadedRecord,
  postBootRecord,
  type BootEnv,
} from './bootDiagnostics';

const TOKEN = 'f00dfeed1234';

function env(overrides: Partial<BootEnv> = {}): BootEnv {
  return {
    location: {
      href: `http://127.0.0.1:8765/index.html?token=${TOKEN}#top`,
      origin: 'http://127.0.0.1:8765',
      pathname: '/index.html',
    },
    baseURI: `http://127.0.0.1:8765/index.html?token=${TOKEN}`,
    userAgent: 'TestAgent/1.0',
    readyState: 'interactive',
    hasMountElement: true,
    now: () => 1234,
    ...overrides,
  };
}

describe('boot diagnostics', () => {
  it.each([
    ['page loaded', pageLoadedRecord],
    ['entry started', entryStartedRecord],
  ])('the %s record carries the page address without the token', (_name, build) => {
    const fetch = vi.fn(() => Promise.resolve(new Response()));
    const e = env({ fetch });
    postBootRecord(e, build(e));
    expect(fetch).toHaveBeenCalledTimes(1);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(BOOT_COLLECTOR_URL);
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    const body = String(init.body);
    expect(body).not.toContain(TOKEN);
    const record = JSON.parse(body) as Record<string, unknown> & { data: Record<string, unknown> };
    expect(record).toMatchObject({
      sessionId: 'vesk-release-localhost',
      runId: 'pre-fix',
      timestamp: 1234,
    });
    expect(record.data.href).toBe('http://127.0.0.1:8765/index.html');
  });

  it('the two records carry what each stage knows', () => {
    expect(pageLoadedRecord(env()).data).toEqual({
      href: 'http://127.0.0.1:8765/index.html',
      origin: 'http://127.0.0.1:8765',
      baseURI: 'http://127.0.0.1:8765/index.html',
      userAgent: 'TestAgent/1.0',
    });
    expect(entryStartedRecord(env({ readyState: 'loading', hasMountElement: false })).data).toEqual(
      {
        href: 'http://127.0.0.1:8765/index.html',
        readyState: 'loading',
        hasMountElement: false,
      },
    );
  });

  it.each([
    ['a refused connection', () => Promise.reject(new TypeError('Failed to fetch'))],
    [
      'a fetch that throws at once',
      () => {
        throw new TypeError('blocked scheme');
      },
    ],
  ])('%s is ignored', async (_name, impl) => {
    const e = env({ fetch: vi.fn(impl) as unknown as typeof fetch });
    expect(() => postBootRecord(e, entryStartedRecord(e))).not.toThrow();
    // A rejection left unhandled would fail the run here.
    await new Promise((r) => setTimeout(r, 0));
  });
});
