import { setTimeout as sleep } from 'node:timers/promises';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from './fakeBackend';
import { FakeSocket } from './fakeSocket';
import { backendProof } from './pageToken';
import type { WebSocketTransport } from './socketTransport';
import { ackOutput, getTransport, setTransport } from './transport';

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe('the page transport', () => {
  it('acknowledges output through the page transport as one ack frame', () => {
    vi.useFakeTimers();
    const backend = new FakeBackend();
    setTransport(backend);
    ackOutput('S1', 'héllo 世界'.length, backend.connection());
    ackOutput('S1', 2, backend.connection());
    vi.advanceTimersByTime(16);
    expect(backend.acks).toEqual([{ S1: 10 }]);
    expect(backend.calls).toEqual([]);
  });
});

describe('the page transport in browser mode', () => {
  it('names its page with one id on every reconnect, and a new load of the page with another', async () => {
    // Real macrotasks stay: each attempt's request key comes from WebCrypto.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    const made: FakeSocket[] = [];
    class StubSocket extends FakeSocket {
      constructor(url: string) {
        super(url);
        made.push(this);
      }
    }
    vi.stubGlobal('WebSocket', StubSocket);
    vi.stubGlobal('location', {
      protocol: 'http:',
      host: '127.0.0.1:9',
      search: '?token=t',
      href: 'http://127.0.0.1:9/?token=t',
    });
    vi.stubGlobal('history', { state: null, replaceState: () => {} });
    const kept = new Map<string, string>();
    vi.stubGlobal('sessionStorage', {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    });
    const pageOf = (s: FakeSocket) => new URL(s.url).searchParams.get('page');
    // Fake time moves the reconnect along; real time lets WebCrypto answer, which takes a while
    // on a busy machine.
    const settle = async (n: number) => {
      const deadline = Date.now() + 15000;
      for (let t = 0; made.length < n && Date.now() < deadline; t++) {
        if (t < 200) await vi.advanceTimersByTimeAsync(50);
        await sleep(t < 200 ? 0 : 10);
      }
    };
    try {
      const first = getTransport() as WebSocketTransport;
      await settle(1);
      made[0]!.open();
      const nonce = new URL(made[0]!.url).searchParams.get('nonce')!;
      made[0]!.receive({ hello: { proof: await backendProof('t', nonce) } });
      made[0]!.drop();
      void first.call('get_server_list', {}).catch(() => undefined);
      await settle(2);
      expect(made).toHaveLength(2);
      expect(pageOf(made[0]!)).toMatch(/^[0-9a-f]{32}$/);
      // The backend keeps the page's terminals for the reconnected socket.
      expect(pageOf(made[1]!)).toBe(pageOf(made[0]!));

      first.close();
      setTransport(null); // as a reload chooses the transport again
      getTransport();
      await settle(3);
      expect(made).toHaveLength(3);
      expect(pageOf(made[2]!)).not.toBe(pageOf(made[0]!));
      (getTransport() as WebSocketTransport).close();
    } finally {
      vi.unstubAllGlobals();
    }
  }, 20000);
});
