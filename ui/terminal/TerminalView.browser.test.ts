// The view in a real Chromium, against a fake backend: what a user sees and what reaches the
// backend. Skipped where Debian's Chromium is not installed.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

const CHROMIUM = '/usr/bin/chromium';
const UI_ROOT = fileURLToPath(new URL('..', import.meta.url));

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

let server: ViteDevServer;
let browser: Browser;
let page: Page;

const remoteProps = {
  sessionId: 's1',
  kind: 'ssh',
  tabId: 'srv-1',
  title: 'web-1',
  visible: true,
  fontSize: 14,
  showHeader: false,
  host: '10.0.0.5',
  port: 2222,
  username: 'alice',
  connectionStatus: 'connecting',
  reconnectAttempts: 0,
};

const rows = () => page.evaluate(() => window.harness.rows());
const calls = () => page.evaluate(() => window.harness.backend.calls) as Promise<Call[]>;
const callsOf = async (cmd: string) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const emit = (event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.harness.backend.emit(e as 'ssh-output', p as never), [event, payload] as const);

// The first mount has Vite compile the view and xterm.js, seconds on a busy machine: the wait is
// for the state, with a deadline far above that, not a count of polls.
async function until<T>(read: () => Promise<T>, ok: (v: T) => boolean, what: string): Promise<T> {
  for (const end = Date.now() + 20000; Date.now() < end; ) {
    const v = await read();
    if (ok(v)) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await read())}`);
}

async function mount(props: Record<string, unknown>) {
  await page.evaluate((p) => window.harness.mount(p), props);
  await until(() => page.evaluate(() => window.harness.backend.listenerCount), (n) => n === 4, 'subscriptions');
}

describe.skipIf(!existsSync(CHROMIUM))('TerminalView in Chromium', { timeout: 30000 }, () => {
  beforeAll(async () => {
    server = await createServer({
      root: UI_ROOT,
      configFile: `${UI_ROOT}/vite.config.ts`,
      logLevel: 'error',
      server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
    });
    await server.listen();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
  }, 60000);

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  beforeEach(async () => {
    page = await browser.newPage();
    const address = server.httpServer!.address() as { port: number };
    await page.goto(`http://127.0.0.1:${address.port}/terminal/harness/index.html`);
    await page.waitForFunction(() => !!window.harness);
  }, 60000);

  afterEach(async () => {
    await page?.close();
  });

  it('announces the server, sizes the backend once and shows output, acknowledged after parsing', async () => {
    await mount(remoteProps);
    await until(rows, (t) => t.includes('Connecting to'), 'the connecting line');
    const text = await rows();
    expect(text.startsWith('[local] web-1\n[local] Connecting to 10.0.0.5:2222 as alice...\n')).toBe(true);
    expect(await page.locator('[data-testid="terminal-srv-1"] .xterm-rows').count()).toBe(1);

    const resizes = await until(() => callsOf('ssh_resize'), (r) => r.length > 0, 'a resize');
    expect(resizes).toHaveLength(1);
    expect(resizes[0]).toMatchObject({ sessionId: 's1' });
    expect(resizes[0]!.cols).toBeGreaterThan(10);

    await emit('ssh-output', { sessionId: 's1', data: 'hello 世界\nnext' });
    await emit('ssh-output', { sessionId: 'other', data: 'NOT MINE' });
    await emit('ssh-status', { sessionId: 's1', status: 'connected', code: null, message: null });
    await until(rows, (t) => t.includes('Type commands below.'), 'the connected lines');
    const after = await rows();
    // The page's own line begins a row of its own, though the output left the cursor inside one.
    expect(after).toContain('hello 世界\nnext\n[local] Connection established.');
    expect(after).not.toContain('NOT MINE');
    const acks = await until(
      () => page.evaluate(() => window.harness.backend.acks),
      (a) => a.length > 0,
      'an acknowledgement',
    );
    expect(acks.reduce((sum, a) => sum + (a.s1 ?? 0), 0)).toBe('hello 世界\nnext'.length);
    expect(acks.some((a) => 'other' in a)).toBe(false);
  });

  it('sends typed keys in batches only while connected', async () => {
    await mount(remoteProps);
    await page.locator('[data-testid="terminal-srv-1"]').click();
    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 200));
    expect(await callsOf('ssh_send_cmd')).toEqual([]);

    await page.evaluate(() => window.harness.update({ connectionStatus: 'connected' }));
    await page.keyboard.type('pwd');
    await page.keyboard.press('Enter');
    const sent = await until(
      () => callsOf('ssh_send_cmd'),
      (s) => s.map((a) => a.data).join('') === 'pwd\r',
      'the typed line',
    );
    expect(sent.at(-1)!.data).toMatch(/\r$/);
  });

  it('hides a marker reply from the screen and hands it to the probe', async () => {
    await mount({ ...remoteProps, connectionStatus: 'connected' });
    await page.evaluate(() => {
      void window.harness.view()!.probeRemoteCwd().then((dir) => ((window as unknown as { dir: string }).dir = dir));
    });
    const typed = await until(() => callsOf('ssh_send_cmd'), (s) => s.length === 1, 'the probe');
    const token = /__quon_pwd_token='([0-9a-f-]{36})'/.exec(String(typed[0]!.data))![1];
    const hex = Buffer.from('/srv/数据').toString('hex');
    await emit('ssh-output', { sessionId: 's1', data: `before\r\n__QUON_CWD__${token}__hex__${hex}__\r\nafter` });
    const dir = await until(() => page.evaluate(() => (window as unknown as { dir?: string }).dir), (d) => !!d, 'the directory');
    expect(dir).toBe('/srv/数据');
    await until(rows, (t) => t.includes('after'), 'the output');
    expect(await rows()).not.toContain('__QUON_CWD__');
  });

  it('moves to a new session: old subscriptions gone, announced once, sized again; unmount ends all', async () => {
    await mount(remoteProps);
    await until(() => callsOf('ssh_resize'), (r) => r.length === 1, 'the first resize');
    await page.evaluate(() => window.harness.update({ sessionId: 's2', connectionStatus: 'reconnecting', reconnectAttempts: 1 }));
    await until(() => callsOf('ssh_resize'), (r) => r.length === 2, 'the resize for s2');
    expect((await callsOf('ssh_resize'))[1]).toMatchObject({ sessionId: 's2' });
    expect(await page.evaluate(() => window.harness.backend.listenerCount)).toBe(4);

    await emit('ssh-output', { sessionId: 's1', data: 'OLD SESSION' });
    await emit('ssh-output', { sessionId: 's2', data: 'new session' });
    await until(rows, (t) => t.includes('new session'), 'output of s2');
    const text = await rows();
    expect(text).not.toContain('OLD SESSION');
    expect(text.match(/Connecting to/g)).toHaveLength(2);
    expect(text.match(/Reconnecting\.\.\. attempt 1\./g)).toHaveLength(1);

    // The same attempt count again announces nothing; after "connected" it counts anew.
    const step = (change: Record<string, unknown>) => page.evaluate((c) => window.harness.update(c), change);
    await step({ connectionStatus: 'connecting' });
    await step({ connectionStatus: 'reconnecting' });
    await step({ connectionStatus: 'connected', reconnectAttempts: 0 });
    await step({ connectionStatus: 'reconnecting', reconnectAttempts: 1 });
    await until(rows, (t) => t.match(/attempt 1\./g)?.length === 2, 'the second announcement');
    await new Promise((r) => setTimeout(r, 100));
    expect((await rows()).match(/Reconnecting\.\.\. attempt/g)).toHaveLength(2);
    await page.evaluate(() => window.harness.unmount());
    expect(await page.evaluate(() => window.harness.backend.listenerCount)).toBe(0);
  });

  it('a pane taken away leaves the terminal writing and acknowledging; the next pane shows what it printed', async () => {
    await mount({ ...remoteProps, connectionStatus: 'connected' });
    await until(rows, (t) => t.includes('Connecting to'), 'the connecting line');
    await page.evaluate(() => window.harness.hide());
    expect(await page.locator('.xterm-rows').count()).toBe(0);
    let sent = 0;
    for (let chunk = 0; chunk < 20; chunk++) {
      const data = Array.from({ length: 50 }, (_, i) => `hidden-${chunk * 50 + i}`).join('\r\n') + '\r\n';
      sent += data.length;
      await emit('ssh-output', { sessionId: 's1', data });
    }
    await emit('ssh-output', { sessionId: 's1', data: 'HIDDEN-END\r\n' });
    sent += 'HIDDEN-END\r\n'.length;
    const total = () =>
      page.evaluate(() => window.harness.backend.acks.reduce((sum, a) => sum + (a.s1 ?? 0), 0));
    await until(total, (n) => n === sent, 'every unit acknowledged while no pane shows the terminal');

    await page.evaluate(() => window.harness.show());
    const text = await until(rows, (t) => t.includes('HIDDEN-END'), 'the hidden output on screen');
    expect(text).toContain('hidden-999');
    expect(text).not.toContain('Connecting to');
    // The same widget: one screen, its scrollback still holding the lines that scrolled away.
    expect(await page.locator('[data-testid="terminal-srv-1"] .xterm-rows').count()).toBe(1);
    await page.keyboard.type('ok');
    await until(() => callsOf('ssh_send_cmd'), (s) => s.map((a) => a.data).join('') === 'ok', 'keys after showing');
  });

  it('a drop inside the frame uploads into the shell directory with card and lines', async () => {
    await mount({ ...remoteProps, connectionStatus: 'connected' });
    // The backend: expansion, an upload that reports progress, and a shell that answers moves.
    await page.evaluate(() => {
      const backend = window.harness.backend;
      backend.handler = (cmd, raw) => {
        const args = raw as Record<string, string>;
        if (cmd === 'expand_upload_sources') {
          return [{ localPath: '/l/site/a b.txt', relativePath: 'site/a b.txt' }];
        }
        if (cmd === 'ssh_upload_file') {
          const remotePath = `/tmp/${args.remoteName}`;
          const ev = { sessionId: 's1', transferId: args.transferId, fileName: 'a b.txt', localPath: args.localPath, remotePath };
          backend.emit('ssh-upload-progress', { ...ev, bytesSent: 512, totalBytes: 2048, status: 'progress', message: null });
          return { remotePath };
        }
        if (cmd === 'ssh_send_cmd') {
          const token = /'([0-9a-f-]{36})' "\$__quon_rc"/.exec(args.data!)?.[1];
          if (token) {
            setTimeout(() => {
              backend.emit('ssh-output', { sessionId: 's1', data: `__QUON_MOVE__${token}__0__2048__\r\n` });
            }, 300);
          }
        }
        return null;
      };
    });
    const box = (await page.locator('[data-testid="terminal-srv-1"]').boundingBox())!;
    const ratio = await page.evaluate(() => window.devicePixelRatio);
    const at = { x: (box.x + 20) * ratio, y: (box.y + 20) * ratio };
    const drop = (type: string, position: unknown, paths?: string[]) =>
      page.evaluate(([t, p, paths]) => window.harness.drop({ type: t, position: p, paths } as never), [type, position, paths] as const);

    await drop('over', at);
    await page.locator('[data-testid="drop-hint"]').waitFor();
    expect(await page.locator('[data-testid="drop-hint"]').innerText()).toContain('拖拽文件到这里上传');
    await drop('over', { x: (box.x + box.width + 400) * ratio, y: at.y });
    await page.locator('[data-testid="drop-hint"]').waitFor({ state: 'detached' });

    await drop('drop', at, ['/l/site']);
    const card = page.locator('[data-testid="upload-card"]');
    await until(() => card.innerText().catch(() => ''), (t) => t.includes('正在写入当前目录'), 'the move step');
    // The card names the file as the user dropped it, not as the backend stored it in /tmp.
    expect(await card.innerText()).toMatch(/^site\/a b\.txt\n100%\n/);
    await until(rows, (t) => t.includes('已完成：./site/a b.txt'), 'the done line');
    expect(await rows()).toContain('[upload] site/a b.txt -> 当前目录');
    expect(await rows()).not.toContain('__QUON_MOVE__');
    const moves = (await callsOf('ssh_send_cmd')).map((a) => String(a.data));
    expect(moves).toHaveLength(1);
    expect(moves[0]).toContain(`__quon_dst='./site/a b.txt'; __quon_sz=0; if mkdir -p -- './site';`);
    const upload = (await callsOf('ssh_upload_file'))[0]!;
    expect(upload).toMatchObject({ sessionId: 's1', localPath: '/l/site/a b.txt', remoteDir: '/tmp' });
    expect(String(upload.remoteName)).toMatch(/^\.quon-upload-[0-9a-f-]{36}-a_b\.txt$/);
    await card.waitFor({ state: 'detached', timeout: 20000 });
  });

  it('a local tab: no remote lines, local commands, its own closing line', async () => {
    await mount({ sessionId: 'loc', kind: 'local', tabId: 'local-1', title: '本地终端', fontSize: 14, connectionStatus: 'connected' });
    const resizes = await until(() => callsOf('local_terminal_resize'), (r) => r.length === 1, 'a local resize');
    expect(resizes[0]).toMatchObject({ sessionId: 'loc' });
    await page.locator('[data-testid="terminal-local-1"]').click();
    await page.keyboard.press('Enter');
    await until(() => callsOf('local_terminal_send'), (s) => s.length === 1, 'the key');
    await emit('ssh-status', { sessionId: 'loc', status: 'connected', code: null, message: null });
    await emit('ssh-status', { sessionId: 'loc', status: 'disconnected', code: null, message: null });
    await until(rows, (t) => t.includes('Local terminal closed.'), 'the closing line');
    const text = await rows();
    expect(text).not.toContain('本地终端');
    expect(text).not.toContain('Connect');
    expect(await callsOf('ssh_send_cmd')).toEqual([]);
    expect(await callsOf('ssh_resize')).toEqual([]);
  });
});
