import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendError } from './codec';
import type { EventFrame } from './contract';
import { createDesktopTransport, type DesktopHost } from './desktopTransport';

afterEach(() => {
  vi.useRealTimers();
});

describe('desktop transport', () => {
  function desktop(
    reply: (frame: { id: number; cmd: string; args?: unknown; ack?: unknown }) => Promise<unknown>,
  ) {
    const posted: string[] = [];
    const host: DesktopHost = {
      webkit: {
        messageHandlers: {
          quon: {
            postMessage(message: string) {
              posted.push(message);
              return reply(JSON.parse(message) as { id: number; cmd: string });
            },
          },
        },
      },
    };
    return { host, posted, transport: createDesktopTransport(host) };
  }

  it('parses the reply text of each call, also when a slow command answers late', async () => {
    let late!: (text: string) => void;
    const { transport, posted } = desktop((f) =>
      f.cmd === 'ssh_upload_file'
        ? new Promise((resolve) => (late = resolve))
        : Promise.resolve(JSON.stringify({ id: f.id, ok: true, result: { sessionId: 'S' } })),
    );
    const upload = transport.call('ssh_upload_file', { sessionId: 'S' });
    await expect(transport.call('ssh_connect', { host: 'h' })).resolves.toEqual({ sessionId: 'S' });
    late(JSON.stringify({ id: 1, ok: true, result: { remotePath: '/tmp/a' } }));
    await expect(upload).resolves.toEqual({ remotePath: '/tmp/a' });
    expect(JSON.parse(posted[1]!)).toEqual({ id: 2, cmd: 'ssh_connect', args: { host: 'h' } });
  });

  it.each([
    [
      'a backend failure',
      () => Promise.resolve('{"id":1,"ok":false,"error":"server not found"}'),
      BackendError,
      'server not found',
    ],
    [
      'an unreadable reply',
      () => Promise.resolve('<html>'),
      Error,
      'ssh_close: unreadable reply from backend',
    ],
    [
      'a refused message',
      () => Promise.reject(new Error('unknown origin')),
      Error,
      'ssh_close: unknown origin',
    ],
  ])('%s rejects the call', async (_name, reply, kind, message) => {
    const { transport } = desktop(reply);
    const err = await transport.call('ssh_close', {}).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(kind);
    expect((err as Error).message).toBe(message);
    expect(err instanceof BackendError).toBe(kind === BackendError);
  });

  it('takes event batches through __quonDeliver in order, past a failing handler', () => {
    const { host, transport } = desktop(() => Promise.resolve('{}'));
    const seen: EventFrame[] = [];
    transport.onEvent(() => {
      throw new Error('broken view');
    });
    transport.onEvent((f) => seen.push(f));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const batch = [
      {
        event: 'ssh-status',
        payload: { sessionId: 'S', status: 'connected', code: null, message: null },
      },
      { event: 'ssh-output', payload: { sessionId: 'S', data: 'x' } },
    ];
    expect(() => host.__quonDeliver!(batch)).not.toThrow();
    expect(seen).toEqual(batch);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });

  it('posts acks through the same handler and ignores their answer', async () => {
    const { transport, posted } = desktop(() => Promise.reject(new Error('no reply for acks')));
    transport.sendAck({ S: 3, T: 4 });
    await Promise.resolve();
    expect(posted).toEqual(['{"ack":{"S":3,"T":4}}']);
  });
});
