import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MarkerProtocol, TERMINAL_DISPOSED, type MarkerHost } from './markers';

const hex = (s: string) => Buffer.from(s).toString('hex');

/** A view's protocol whose typed lines are recorded and whose tokens are t1, t2, ... */
function setup(send: (text: string) => Promise<unknown> = async () => null) {
  const sent: string[] = [];
  let n = 0;
  const host: MarkerHost = {
    send: (text) => {
      sent.push(text);
      return send(text);
    },
    newToken: () => `t${++n}`,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return { markers: new MarkerProtocol(host), sent };
}

function settled<T>(p: Promise<T>) {
  const state: { value?: T; error?: string; done: boolean } = { done: false };
  p.then(
    (value) => Object.assign(state, { value, done: true }),
    (err: Error) => Object.assign(state, { error: err.message, done: true }),
  );
  return state;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('filterMarkers', () => {
  it('hides a complete reply, keeps the output around it and its line break', async () => {
    const { markers, sent } = setup();
    const cwd = settled(markers.probeRemoteCwd());
    expect(sent[0]).toContain(`__quon_pwd_token='t1'`);
    const shown = markers.filter(`$ echo\r\n__QUON_CWD__t1__hex__${hex('/home/a\n')}__\r\n$ `);
    expect(shown).toBe('$ echo\r\n\r\n$ ');
    await vi.runAllTimersAsync();
    expect(cwd).toEqual({ value: '/home/a', done: true });
  });

  it('a reply split across chunks completes the request, but its pieces stay on screen', async () => {
    const { markers } = setup();
    const sh = settled(markers.runRemoteShell('true'));
    expect(markers.filter('__QUON_SH__t1__')).toBe('__QUON_SH__t1__');
    expect(markers.filter('7__\r\n')).toBe('7__\r\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(sh).toEqual({ value: 7, done: true });
    expect(markers.isPending('SH')).toBe(false);
  });

  it('a reply with a foreign token is removed but does not complete the request', async () => {
    const { markers } = setup();
    const move = settled(markers.moveIntoCwd('/tmp/x', 'x', 0));
    const other = '__QUON_MOVE__0a1b-2c3d__0__5__';
    expect(markers.filter(`a${other}\r\nb`)).toBe('a\r\nb');
    await vi.advanceTimersByTimeAsync(0);
    expect(move.done).toBe(false);
    expect(markers.isPending('MOVE')).toBe(true);
    markers.filter('__QUON_MOVE__t1__0__0__\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(move).toEqual({ value: { status: 0, size: 0 }, done: true });
  });

  it('a reply after its request timed out is shown as it is', async () => {
    const { markers } = setup();
    const cwd = settled(markers.probeRemoteCwd());
    await vi.advanceTimersByTimeAsync(3000);
    expect(cwd.error).toBe('未能获取当前目录，请在普通 shell 提示符下重试');
    const late = `__QUON_CWD__t1__hex__${hex('/a')}__\r\n`;
    expect(markers.filter(late)).toBe(late);
  });

  it('only kinds with a pending request are looked for', () => {
    const { markers } = setup();
    void markers.runRemoteShell('true').catch(() => {});
    const text = '__QUON_MOVE__t9__0__1__ __QUON_SH__t9__0__';
    expect(markers.filter(text)).toBe('__QUON_MOVE__t9__0__1__ ');
    markers.dispose();
  });

  it('requests of different kinds wait side by side and match independently', async () => {
    const { markers } = setup();
    const cwd = settled(markers.probeRemoteCwd());
    const sh = settled(markers.runRemoteShell('ls'));
    markers.filter('__QUON_SH__t2__0__\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(sh.value).toBe(0);
    expect(cwd.done).toBe(false);
    markers.filter(`__QUON_CWD__t1__b64__${btoa('/b')}__\n`);
    await vi.advanceTimersByTimeAsync(0);
    expect(cwd.value).toBe('/b');
  });
});

describe('requests', () => {
  it.each([
    ['probe', (m: MarkerProtocol): Promise<unknown> => m.probeRemoteCwd(), '已有目录探测任务'],
    ['move', (m: MarkerProtocol): Promise<unknown> => m.moveIntoCwd('/tmp/a', 'a', 0), '已有文件落盘任务'],
    ['shell', (m: MarkerProtocol): Promise<unknown> => m.runRemoteShell('true'), '已有远程命令任务'],
    ['pack', (m: MarkerProtocol): Promise<unknown> => m.packRemoteSource('/a', 'u'), '已有远端打包任务'],
  ])('a second %s pre-empts the first as busy', async (_name, start, busy) => {
    const { markers } = setup();
    const first = settled(start(markers));
    const second = settled(start(markers));
    await vi.advanceTimersByTimeAsync(0);
    expect(first.error).toBe(busy);
    expect(second.done).toBe(false);
    markers.dispose();
  });

  it.each([
    ['probe', (m: MarkerProtocol): Promise<unknown> => m.probeRemoteCwd(), 3000, '未能获取当前目录，请在普通 shell 提示符下重试'],
    ['move', (m: MarkerProtocol): Promise<unknown> => m.moveIntoCwd('/tmp/a', 'a', 0), 15000, '写入当前目录超时，请确认 shell 当前状态'],
    ['shell (default limit)', (m: MarkerProtocol): Promise<unknown> => m.runRemoteShell('true'), 30000, '远程命令执行超时，请确认 shell 当前状态'],
    ['shell (given limit)', (m: MarkerProtocol): Promise<unknown> => m.runRemoteShell('true', 15000), 15000, '远程命令执行超时，请确认 shell 当前状态'],
    ['pack', (m: MarkerProtocol): Promise<unknown> => m.packRemoteSource('/a', 'u'), 120000, '远端打包超时，请确认当前 shell 状态'],
  ])('%s times out after its limit', async (_name, start, limit, message) => {
    const { markers } = setup();
    const req = settled(start(markers));
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(req.done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(req.error).toBe(message);
  });

  it('a failed send fails the request with the send error', async () => {
    const { markers } = setup(() => Promise.reject(new Error('ssh_send_cmd 调用超时（2000ms）')));
    const sh = settled(markers.runRemoteShell('true'));
    await vi.advanceTimersByTimeAsync(0);
    expect(sh.error).toBe('ssh_send_cmd 调用超时（2000ms）');
  });

  it('an undecodable directory fails the probe', async () => {
    const { markers } = setup();
    const cwd = settled(markers.probeRemoteCwd());
    markers.filter('__QUON_CWD__t1__hex__fffe__\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(cwd.error).toBe('未能解析当前目录，请在普通 shell 提示符下重试');
  });

  it.each([
    ['a non-zero status names the temporary file', '1__0', 10, '写入当前目录失败，请确认当前 shell 权限或目标目录状态。临时文件：/tmp/.quon-upload-1-a'],
    ['a size that differs fails the check', '0__9', 10, '落盘后大小校验失败，期望 10 字节，实际 9 字节'],
  ])('move: %s', async (_name, fields, expected, message) => {
    const { markers } = setup();
    const move = settled(markers.moveIntoCwd('/tmp/.quon-upload-1-a', 'a', expected));
    markers.filter(`__QUON_MOVE__t1__${fields}__\n`);
    await vi.advanceTimersByTimeAsync(0);
    expect(move.error).toBe(message);
  });

  it('move with an unknown size on either side passes', async () => {
    const { markers } = setup();
    const move = settled(markers.moveIntoCwd('/tmp/a', 'a', 0));
    markers.filter('__QUON_MOVE__t1__0__9__\n');
    await vi.advanceTimersByTimeAsync(0);
    expect(move.value).toEqual({ status: 0, size: 9 });
  });

  it.each([
    ['an empty relative path', '/./', '目标相对路径为空'],
    ['a ".." part', 'drop/../../.ssh/authorized_keys', '路径含有“..”，已拒绝：drop/../../.ssh/authorized_keys'],
  ])('move with %s fails before typing anything', async (_name, relative, text) => {
    const { markers, sent } = setup();
    await expect(markers.moveIntoCwd('/tmp/a', relative, 0)).rejects.toThrow(text);
    expect(sent).toEqual([]);
  });

  it('dispose fails every pending request and cancels its timer', async () => {
    const { markers } = setup();
    const reqs = [settled(markers.probeRemoteCwd()), settled(markers.packRemoteSource('/a', 'u'))];
    markers.dispose();
    await vi.advanceTimersByTimeAsync(0);
    expect(reqs.map((r) => r.error)).toEqual([TERMINAL_DISPOSED, TERMINAL_DISPOSED]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
