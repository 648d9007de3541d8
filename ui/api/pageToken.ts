// Browser mode: the launch token in this tab, and the proofs built on it.
//
// The token arrives once, in the address the backend printed (?token=...). The page moves it into
// this tab's sessionStorage and takes it out of the address bar: no cookie (a browser sends a
// 127.0.0.1 cookie to every port of 127.0.0.1, so any local web server the user visits would get
// it), nothing in the history, and a reload of the tab still finds it.
//
// The token itself never leaves the tab. Requests carry the request key, HMAC(token, "quon-ssh
// request key"); each WebSocket carries a fresh nonce, and the backend's first frame must hold
// HMAC(token, "quon-ssh backend proof:" + nonce) before anything queued is sent. A process that has
// taken the port while the backend was down sees the request key and a nonce, and can answer
// neither: it never receives a call (calls carry passwords).

/** This tab's copy of the launch token. */
export const TOKEN_SESSION_KEY = 'quonSsh:launchToken';

export interface TokenLocation {
  href: string;
}
export interface TokenHistory {
  readonly state: unknown;
  replaceState(state: unknown, unused: string, url: string): void;
}
export interface TokenSession {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/**
 * Takes a token out of the address (into `session`) and answers this tab's token: the one just
 * taken, else the one kept from an earlier load of the tab, else null.
 */
export function adoptLaunchToken(
  loc: TokenLocation,
  history: TokenHistory,
  session: TokenSession,
): string | null {
  const url = new URL(loc.href);
  const fromAddress = url.searchParams.get('token');
  if (fromAddress !== null) {
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    if (fromAddress) session.setItem(TOKEN_SESSION_KEY, fromAddress);
  }
  return session.getItem(TOKEN_SESSION_KEY) || null;
}

let adopted: string | null | undefined;

/** This tab's token, taken from the page's own address bar on first use (browser mode). */
export function launchToken(): string | null {
  adopted ??= adoptLaunchToken(location, history, sessionStorage);
  return adopted;
}

/** Headers that make a request of the page's count as the page's: the request key. */
export async function requestHeaders(): Promise<Record<string, string>> {
  const token = launchToken();
  return token ? { 'X-Quon-Token': await requestKey(token) } : {};
}

const encoder = new TextEncoder();

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function hmacHex(key: string, data: string): Promise<string> {
  const k = await crypto.subtle.importKey(
    'raw',
    encoder.encode(key),
    { name: 'HMAC', hash: 'SHA-256' },
    false,
    ['sign'],
  );
  return hex(new Uint8Array(await crypto.subtle.sign('HMAC', k, encoder.encode(data))));
}

/** What requests carry in place of the token. */
export function requestKey(token: string): Promise<string> {
  return hmacHex(token, 'quon-ssh request key');
}

export function backendProof(token: string, nonce: string): Promise<string> {
  return hmacHex(token, `quon-ssh backend proof:${nonce}`);
}

/** 32 random bytes as 64 hex digits. */
export function newNonce(): string {
  return hex(crypto.getRandomValues(new Uint8Array(32)));
}

/** The backend's first frame on a socket. */
export interface HelloFrame {
  hello: { proof: string };
}

export function isHelloFrame(v: unknown): v is HelloFrame {
  if (typeof v !== 'object' || v === null) return false;
  const hello = (v as { hello?: unknown }).hello;
  return (
    typeof hello === 'object' &&
    hello !== null &&
    typeof (hello as { proof?: unknown }).proof === 'string'
  );
}

/** One connection attempt: where to connect, and the check of the backend's first frame. */
export interface IpcAttempt {
  url: string;
  accepts(firstFrame: unknown): Promise<boolean>;
}

/** Adds the request key and a fresh nonce to the socket address `base`. */
export async function ipcAttempt(base: string, token: string): Promise<IpcAttempt> {
  const nonce = newNonce();
  const url = new URL(base);
  url.searchParams.set('token', await requestKey(token));
  url.searchParams.set('nonce', nonce);
  const expected = backendProof(token, nonce);
  return {
    url: url.toString(),
    accepts: async (frame) => isHelloFrame(frame) && frame.hello.proof === (await expected),
  };
}
