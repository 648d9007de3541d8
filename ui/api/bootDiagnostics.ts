// Two records posted while the page loads to a diagnostic collector on the loopback interface,
// which helps tell "the page never loaded" from "the application never started". Nothing waits
// for them and nothing reports their failure: without a collector they simply fail.
export const BOOT_COLLECTOR_URL = 'http://127.0.0.1:7777/event';
const POST_TIMEOUT_MS = 1500;

interface BootLocation {
  href: string;
  origin: string;
  pathname: string;
}

export interface BootEnv {
  location: BootLocation;
  baseURI: string;
  userAgent: string;
  readyState: string;
  hasMountElement: boolean;
  fetch?: typeof fetch;
  now?: () => number;
}

/**
 * The page address without query or fragment. In browser mode the query carries the launch
 * token, which must never leave the page.
 */
export function pageAddress(loc: BootLocation): string {
  return `${loc.origin}${loc.pathname}`;
}

function withoutQuery(address: string): string {
  try {
    const url = new URL(address);
    return `${url.origin}${url.pathname}`;
  } catch {
    return address.replace(/[?#].*$/s, '');
  }
}

function record(
  env: BootEnv,
  location: string,
  message: string,
  data: Record<string, unknown>,
): Record<string, unknown> {
  return {
    sessionId: 'vesk-release-localhost',
    runId: 'pre-fix',
    location,
    message,
    data,
    timestamp: (env.now ?? Date.now)(),
  };
}

export function pageLoadedRecord(env: BootEnv): Record<string, unknown> {
  return record(env, 'index.html:head', 'page loaded', {
    href: pageAddress(env.location),
    origin: env.location.origin,
    baseURI: withoutQuery(env.baseURI),
    userAgent: env.userAgent,
  });
}

export function entryStartedRecord(env: BootEnv): Record<string, unknown> {
  return record(env, 'main.ts:entry', 'application entry started', {
    href: pageAddress(env.location),
    readyState: env.readyState,
    hasMountElement: env.hasMountElement,
  });
}

/** Fire and forget: never throws, never rejects, never holds the page up. */
export function postBootRecord(env: BootEnv, body: Record<string, unknown>): void {
  const doFetch = env.fetch ?? globalThis.fetch;
  if (typeof doFetch !== 'function') return;
  try {
    const signal =
      typeof AbortSignal !== 'undefined' && 'timeout' in AbortSignal
        ? AbortSignal.timeout(POST_TIMEOUT_MS)
        : undefined;
    void Promise.resolve(
      doFetch(BOOT_COLLECTOR_URL, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        signal,
      }),
    ).catch(() => undefined);
  } catch {
    // A fetch that throws at once (blocked scheme, odd shell): ignored like any other failure.
  }
}

function browserEnv(): BootEnv | null {
  if (typeof window === 'undefined' || typeof document === 'undefined') return null;
  return {
    location: window.location,
    baseURI: document.baseURI,
    userAgent: navigator.userAgent,
    readyState: document.readyState,
    hasMountElement: document.getElementById('app') !== null,
  };
}

/**
 * Called first thing by the application entry: posts the entry record now and the page record
 * once the page has loaded.
 */
export function startBootDiagnostics(): void {
  const env = browserEnv();
  if (!env) return;
  postBootRecord(env, entryStartedRecord(env));
  const loaded = () => {
    const now = browserEnv();
    if (now) postBootRecord(now, pageLoadedRecord(now));
  };
  if (document.readyState === 'complete') loaded();
  else window.addEventListener('load', loaded, { once: true });
}
