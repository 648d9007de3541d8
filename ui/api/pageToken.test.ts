import { describe, expect, it } from 'vitest';
import { createHmac } from 'node:crypto';
import { TOKEN_SESSION_KEY, adoptLaunchToken, backendProof, requestKey } from './pageToken';

function session(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    items,
  };
}
function historyStub() {
  const replaced: string[] = [];
  return { state: { s: 1 }, replaced, replaceState: (_s: unknown, _u: string, url: string) => void replaced.push(url) };
}

describe('launch token of the tab', () => {
  it.each([
    ['first load: taken from the address into the tab', 'http://127.0.0.1:1/?token=T1', {}, 'T1', ['/']],
    ['other query parts and the fragment stay', 'http://127.0.0.1:1/?a=1&token=T1#bench', {}, 'T1', ['/?a=1#bench']],
    ['reload: the tab keeps it', 'http://127.0.0.1:1/', { [TOKEN_SESSION_KEY]: 'T0' }, 'T0', []],
    ['a new address replaces the tab token', 'http://127.0.0.1:1/?token=T2', { [TOKEN_SESSION_KEY]: 'T0' }, 'T2', ['/']],
    ['an empty token is dropped from the address and ignored', 'http://127.0.0.1:1/?token=', {}, null, ['/']],
    ['none at all', 'http://127.0.0.1:1/', {}, null, []],
  ])('%s', (_name, href, kept, token, replaced) => {
    const s = session(kept as Record<string, string>);
    const h = historyStub();
    expect(adoptLaunchToken({ href }, h, s)).toBe(token);
    expect(h.replaced).toEqual(replaced);
    if (token) expect(s.items.get(TOKEN_SESSION_KEY)).toBe(token);
  });
});

describe('proofs', () => {
  // The backend computes these with OpenSSL; the page with WebCrypto. Both must agree.
  it('match HMAC-SHA256 with the labels the backend uses', async () => {
    const token = 'a'.repeat(64);
    const nonce = '0123456789abcdef'.repeat(4);
    const h = (data: string) => createHmac('sha256', token).update(data).digest('hex');
    expect(await requestKey(token)).toBe(h('quon-ssh request key'));
    expect(await backendProof(token, nonce)).toBe(h(`quon-ssh backend proof:${nonce}`));
  });
});
