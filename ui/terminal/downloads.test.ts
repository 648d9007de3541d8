import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  pickDownloadTargetDir,
  setTransport,
  sshCancelTransfer,
  sshDownloadArchive,
  type DownloadProgressEvent,
} from '../api';
import { FakeBackend } from '../api/fakeBackend';
import {
  applyDownloadProgress,
  hiddenDownloadCard,
  packFailure,
  runDownload,
  sourceNameOf,
  type DownloadDeps,
} from './downloads';
import type { PackReply } from './markerCommands';
import { MarkerProtocol } from './markers';
import { TransferCancel, cancelFromCard } from './transferCancel';

// eslint-disable-next-line no-control-regex
const plain = (lines: string[]) => lines.join('').replace(/\x1b\[[0-9;]*m/g, '');

const progress = (over: Partial<DownloadProgressEvent>): DownloadProgressEvent => ({
  sessionId: 's1',
  transferId: 't1',
  remotePath: '/srv/.quon-download-t.tar.gz',
  localPath: '/l',
  bytesReceived: 0,
  totalBytes: 0,
  status: 'progress',
  message: null,
  ...over,
});

describe('download card', () => {
  it.each([
    [{ bytesReceived: 512, totalBytes: 2048 }, 25, '512 B / 2.00 KB'],
    [{ bytesReceived: 3000, totalBytes: 2048 }, 100, '2.93 KB / 2.00 KB'],
    [{ bytesReceived: 10, totalBytes: 0 }, 0, '10 B / 0 B'],
    [{ message: '已下载 1 块', totalBytes: 4 }, 0, '已下载 1 块'],
    [{ status: 'extracting', bytesReceived: 4, totalBytes: 4 }, 100, '正在解压到目标目录...'],
    [{ status: 'extracting', message: '解压中 a/b' }, 0, '解压中 a/b'],
    [{ status: 'completed', message: 'done' }, 100, '下载完成'],
  ])('event %o shows %i%% and %j', (over, percent, message) => {
    const card = hiddenDownloadCard();
    applyDownloadProgress(card, progress(over));
    expect([card.visible, card.percent, card.message]).toEqual([true, percent, message]);
  });

  const reply = (over: Partial<PackReply>): PackReply => ({
    status: 0,
    exists: true,
    size: 10,
    archivePath: '/srv/.quon-download-t.tar.gz',
    listing: '-rw-r--r-- 1 u u 10 Jan 1 /srv/.quon-download-t.tar.gz',
    ...over,
  });

  it.each([
    [reply({}), null],
    [reply({ status: 11 }), '远程源路径不存在'],
    [reply({ status: 2 }), '远端打包失败，请确认当前 shell 权限'],
    [
      reply({ exists: false, listing: '-' }),
      '远端打包完成但临时文件不存在，已改用源文件同目录写入（stat=-），请重试',
    ],
    [
      reply({ archivePath: '', listing: '' }),
      '远端打包完成但临时文件不存在，已改用源文件同目录写入（stat=-），请重试',
    ],
    [
      reply({ size: 0, listing: 'L' }),
      '远端打包完成但临时文件为空（stat=L），请检查磁盘空间与目录权限后重试',
    ],
  ])('pack reply %o fails with %j', (r, want) => {
    expect(packFailure(r)).toBe(want);
  });
});

// ---- The whole flow: the user's shell is bash in a temporary "remote" folder; the backend is a
// double that unpacks the archive the way the real one does and removes it on the remote side.

const dirs: string[] = [];
let backend: FakeBackend;
let pickAnswer: () => unknown;

function tempDir(prefix: string): string {
  const d = mkdtempSync(join(tmpdir(), prefix));
  dirs.push(d);
  return d;
}

beforeEach(() => {
  pickAnswer = () => null;
  backend = new FakeBackend((cmd, args) => {
    const a = args as Record<string, string>;
    switch (cmd) {
      case 'pick_download_target_dir':
        return pickAnswer();
      case 'ssh_download_archive': {
        execFileSync('tar', ['-xzf', a.remotePath!, '-C', a.localDir!]);
        rmSync(a.remotePath!);
        return { localPath: a.localDir };
      }
      default:
        throw `unexpected ${cmd}`;
    }
  });
  setTransport(backend);
});

afterEach(() => {
  setTransport(null);
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

function bashMarkers(cwd: string): MarkerProtocol {
  const markers: MarkerProtocol = new MarkerProtocol({
    send: async (line) => {
      const out = execFileSync('bash', ['--norc', '-c', line.replace(/\r$/, '')], { cwd, encoding: 'utf8' });
      setTimeout(() => markers.filter(`${line}\r\n${out.replace(/\n/g, '\r\n')}$ `), 0);
    },
    newToken: () => crypto.randomUUID(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  return markers;
}

function flow(remote: string) {
  const written: string[] = [];
  const hides: number[] = [];
  const events: string[] = [];
  const shell: string[] = [];
  const markers = bashMarkers(remote);
  const deps: DownloadDeps = {
    pickDir: pickDownloadTargetDir,
    pack: (source) => markers.packRemoteSource(source, 'nobody'),
    download: (transferId, remotePath, localDir, sourceName) =>
      sshDownloadArchive({ sessionId: 's1', transferId, remotePath, localDir, sourceName }),
    runShell: (command) => (shell.push(command), markers.runRemoteShell(command)),
    cancel: new TransferCancel(async (id) => (await sshCancelTransfer(id)).found),
    newId: () => 'transfer-1',
    write: (t) => written.push(t),
    card: hiddenDownloadCard(),
    hideCardAfter: (ms) => hides.push(ms),
    closeBrowser: () => events.push('close'),
    reopenBrowser: () => events.push('reopen'),
    setBrowserError: (t) => events.push(`browser-error:${t}`),
    error: (m) => events.push(`error:${m}`),
  };
  return { deps, written, hides, events, shell };
}

const calledCommands = () => backend.calls.map((c) => c.cmd);

describe('download flow', () => {
  it("downloads a folder with a quote in its name byte for byte, leaving no archive behind", async () => {
    const remote = tempDir('quon-remote-');
    const local = tempDir('quon-local-');
    const src = join(remote, "it's $(x)");
    mkdirSync(join(src, 'sub'), { recursive: true });
    const bytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7) % 256));
    writeFileSync(join(src, 'sub', 'bin.dat'), bytes);
    writeFileSync(join(src, 'a.txt'), '你好\n');
    pickAnswer = () => local;
    const { deps, written, hides, events } = flow(remote);

    expect(await runDownload(src, deps)).toBe('completed');
    expect(events).toEqual(['close']);
    expect(readFileSync(join(local, "it's $(x)", 'sub', 'bin.dat')).equals(bytes)).toBe(true);
    expect(readFileSync(join(local, "it's $(x)", 'a.txt'), 'utf8')).toBe('你好\n');
    expect(readdirSync(remote)).toEqual(["it's $(x)"]);

    const download = backend.calls.find((c) => c.cmd === 'ssh_download_archive')!.args;
    const archive = (download as Record<string, string>).remotePath!;
    expect(archive.startsWith(join(remote, '.quon-download-'))).toBe(true);
    expect(archive).toMatch(/\.quon-download-[0-9a-f-]{36}\.tar\.gz$/);
    expect(download).toEqual({
      sessionId: 's1',
      transferId: 'transfer-1',
      remotePath: archive,
      localDir: local,
      sourceName: "it's $(x)",
    });
    const text = plain(written);
    expect(text).toMatch(
      new RegExp(
        `^\\r\\n\\[download\\] ${escape(src)} -> ${escape(local)}\\r\\n\\r\\n` +
          `\\[download\\] pack ok path=${escape(archive)} size=\\d+ bytes\\r\\n` +
          `\\[download\\] 已完成：${escape(local)}\\r\\n\\r\\n$`,
      ),
    );
    expect(deps.card).toMatchObject({
      visible: true,
      remoteSource: src,
      status: 'completed',
      percent: 100,
      message: '下载完成',
      localDir: local,
    });
    expect(hides).toEqual([1600]);
  });

  it('downloads a single file', async () => {
    const remote = tempDir('quon-remote-');
    const local = tempDir('quon-local-');
    writeFileSync(join(remote, 'report.csv'), 'a,b\n1,2\n');
    pickAnswer = () => local;
    const { deps } = flow(remote);
    expect(await runDownload(join(remote, 'report.csv'), deps)).toBe('completed');
    expect(readdirSync(local)).toEqual(['report.csv']);
    expect(readFileSync(join(local, 'report.csv'), 'utf8')).toBe('a,b\n1,2\n');
    expect(readdirSync(remote)).toEqual(['report.csv']);
  });

  it('a missing path fails with "远程源路径不存在" before any transfer', async () => {
    const remote = tempDir('quon-remote-');
    pickAnswer = () => tempDir('quon-local-');
    const { deps, written, hides } = flow(remote);
    expect(await runDownload(join(remote, 'gone'), deps)).toBe('failed');
    expect(calledCommands()).toEqual(['pick_download_target_dir']);
    expect(deps.card).toMatchObject({ status: 'error', message: '远程源路径不存在' });
    expect(plain(written)).toContain('[download] 下载失败：远程源路径不存在\r\n\r\n');
    expect(hides).toEqual([2400]);
    expect(readdirSync(remote)).toEqual([]);
  });

  it('a backend failure of the transfer is the card message and the red line; the archive goes', async () => {
    const remote = tempDir('quon-remote-');
    writeFileSync(join(remote, 'f'), 'x');
    pickAnswer = () => tempDir('quon-local-');
    const handler = backend.handler;
    backend.handler = (cmd, args) => {
      if (cmd === 'ssh_download_archive') throw 'DOWNLOAD_FAILED: 连接已断开';
      return handler(cmd, args);
    };
    const { deps, written, hides, shell } = flow(remote);
    expect(await runDownload(join(remote, 'f'), deps)).toBe('failed');
    expect(deps.card).toMatchObject({ status: 'error', message: 'DOWNLOAD_FAILED: 连接已断开' });
    expect(plain(written)).toContain('[download] 下载失败：DOWNLOAD_FAILED: 连接已断开\r\n\r\n');
    expect(hides).toEqual([2400]);
    expect(shell).toEqual([expect.stringMatching(/^rm -f -- '.*\/\.quon-download-[0-9a-f-]{36}\.tar\.gz'$/)]);
    expect(readdirSync(remote)).toEqual(['f']);
  });

  it('a packing that fails after it began its archive removes it', async () => {
    const remote = tempDir('quon-remote-');
    mkdirSync(join(remote, 'data'));
    pickAnswer = () => tempDir('quon-local-');
    const { deps, shell } = flow(remote);
    const pack = deps.pack;
    // As tar reports a file it could not read: status 2, with the rest of the archive written.
    deps.pack = async (source) => ({ ...(await pack(source)), status: 2 });
    expect(await runDownload(join(remote, 'data'), deps)).toBe('failed');
    expect(deps.card.message).toBe('远端打包失败，请确认当前 shell 权限');
    expect(calledCommands()).toEqual(['pick_download_target_dir']);
    expect(shell).toHaveLength(1);
    expect(readdirSync(remote)).toEqual(['data']);
  });

  // The shell's output comes through a terminal, which writes each newline as CR LF: the archive
  // beside a folder whose name ends in a newline is still found.
  it.each([
    ['a file whose name ends in a blank', 'report.pdf ', 'report.pdf'],
    ['a file whose name ends in a newline', 'note\n', 'note'],
    ['a file whose name spells "../" in octal escapes', 'p/\\056\\056\\057private', 'private'],
    ['a file in a folder whose name ends in a newline', 'in\n/x', 'in/x'],
  ])('downloads %s as itself', async (_what, relative, decoy) => {
    const remote = tempDir('quon-remote-');
    const local = tempDir('quon-local-');
    const src = join(remote, relative);
    for (const [path, text] of [
      [src, 'source'],
      [join(remote, decoy), 'decoy'],
    ] as const) {
      mkdirSync(join(path, '..'), { recursive: true });
      writeFileSync(path, text);
    }
    pickAnswer = () => local;
    const { deps, shell } = flow(remote);
    expect(await runDownload(src, deps)).toBe('completed');
    const name = relative.slice(relative.lastIndexOf('/') + 1);
    expect(readdirSync(local)).toEqual([name]);
    expect(readFileSync(join(local, name), 'utf8')).toBe('source');
    const download = backend.calls.find((c) => c.cmd === 'ssh_download_archive')!.args as Record<string, string>;
    expect(download.sourceName).toBe(name);
    expect(download.remotePath.startsWith(join(src, '..', '.quon-download-'))).toBe(true);
    expect(shell).toEqual([]);
  });

  it.each([
    ['cancelled', () => null, ['close', 'reopen']],
    [
      'failed',
      () => {
        throw 'DIALOG_FAILED: no portal';
      },
      ['close', 'error:选择目标目录失败：DIALOG_FAILED: no portal', 'reopen'],
    ],
  ])('a %s folder choice brings the browser back and packs nothing', async (_what, answer, want) => {
    const remote = tempDir('quon-remote-');
    writeFileSync(join(remote, 'f'), 'x');
    pickAnswer = answer;
    const { deps, written, events } = flow(remote);
    expect(await runDownload(join(remote, 'f'), deps)).toBe('cancelled');
    expect([events, written, deps.card.visible]).toEqual([want, [], false]);
    expect(readdirSync(remote)).toEqual(['f']);
  });

  it('a folder named like an option is packed and unpacked under its own name', async () => {
    const remote = tempDir('quon-remote-');
    const local = tempDir('quon-local-');
    mkdirSync(join(remote, '-x dir'));
    writeFileSync(join(remote, '-x dir', 'f.txt'), 'x');
    pickAnswer = () => local;
    const { deps } = flow(remote);
    expect(await runDownload(`${join(remote, '-x dir')}/`, deps)).toBe('completed');
    expect(readFileSync(join(local, '-x dir', 'f.txt'), 'utf8')).toBe('x');
    const download = backend.calls.find((c) => c.cmd === 'ssh_download_archive')!.args;
    expect((download as Record<string, string>).sourceName).toBe('-x dir');
  });

  it.each(['/', '/srv/.', '/srv/..', '..'])(
    'a path without a name of its own (%s) stays in the browser',
    async (path) => {
      const { deps, events } = flow(tempDir('quon-remote-'));
      expect(await runDownload(path, deps)).toBe('no-path');
      expect(events).toEqual([`browser-error:无法下载「${path}」，请选择具体的文件或文件夹`]);
      expect(backend.calls).toEqual([]);
    },
  );

  it.each([
    ['/srv/data', 'data'],
    ['/srv/data//', 'data'],
    ['data', 'data'],
    ['/a b/-x dir', '-x dir'],
    ['/', '/'],
    ['', ''],
  ])('the source name of %s is %s', (path, name) => {
    expect(sourceNameOf(path)).toBe(name);
  });

  it('an empty path stays in the browser with its error', async () => {
    const { deps, events } = flow(tempDir('quon-remote-'));
    expect(await runDownload('', deps)).toBe('no-path');
    expect(events).toEqual(['browser-error:请输入要下载的远程路径']);
    expect(backend.calls).toEqual([]);
  });
});

describe('cancelling a download', () => {
  /**
   * A folder to download; the backend double's transfer waits for the cancel command and, like
   * the real one, removes the remote archive itself only once it was moving data.
   */
  function cancellable() {
    const remote = tempDir('quon-remote-');
    const local = tempDir('quon-local-');
    mkdirSync(join(remote, 'data'));
    writeFileSync(join(remote, 'data', 'f.txt'), 'x');
    pickAnswer = () => local;
    const f = flow(remote);
    const press = () => cancelFromCard(f.deps.card, [f.deps.cancel]);
    return { ...f, remote, local, press, handler: backend.handler };
  }

  it('during packing: the fetch never starts and the archive packed for it goes', async () => {
    const t = cancellable();
    const pack = t.deps.pack;
    t.deps.pack = async (source) => {
      const reply = await pack(source);
      t.press();
      return reply;
    };
    const src = join(t.remote, 'data');
    expect(await runDownload(src, t.deps)).toBe('stopped');
    expect(calledCommands()).toEqual(['pick_download_target_dir']);
    expect(readdirSync(t.remote)).toEqual(['data']);
    expect(readdirSync(t.local)).toEqual([]);
    expect(t.shell).toHaveLength(1);
    expect(t.shell[0]).toMatch(/^rm -f -- '.*\/\.quon-download-[0-9a-f-]{36}\.tar\.gz'$/);
    expect(plain(t.written)).toBe(
      `\r\n[download] ${src} -> ${t.local}\r\n\r\n[download] 已取消\r\n\r\n`,
    );
    expect(t.written.at(-1)).toContain('\x1b[33m');
    expect(t.deps.card).toMatchObject({ status: 'cancelled', message: '已取消', cancelling: false });
    expect(t.hides).toEqual([1600]);
  });

  it.each([
    ['once it moved data, the backend removes both archives', true, 0],
    ['before it moved data, the page removes the remote archive', false, 1],
  ])('during the fetch, %s', async (_what, moved, typed) => {
    const t = cancellable();
    let cancelled: () => void = () => {};
    const gotCancel = new Promise<void>((r) => (cancelled = r));
    backend.handler = async (cmd, args) => {
      const a = args as Record<string, string>;
      if (cmd === 'ssh_cancel_transfer') {
        cancelled();
        return { found: a.transferId === 'transfer-1' };
      }
      if (cmd !== 'ssh_download_archive') return t.handler(cmd, args);
      if (moved) t.deps.cancel.heard(a.transferId!, 'progress');
      t.press();
      await gotCancel;
      if (moved) rmSync(a.remotePath!);
      throw 'ssh error: transfer cancelled';
    };
    expect(await runDownload(join(t.remote, 'data'), t.deps)).toBe('stopped');
    expect(calledCommands()).toEqual([
      'pick_download_target_dir',
      'ssh_download_archive',
      'ssh_cancel_transfer',
    ]);
    expect(backend.calls[2]!.args).toEqual({ transferId: 'transfer-1' });
    expect(t.shell).toHaveLength(typed);
    expect(readdirSync(t.remote)).toEqual(['data']);
    expect(readdirSync(t.local)).toEqual([]);
    expect(plain(t.written)).toMatch(/pack ok .*\r\n\[download\] 已取消\r\n\r\n$/);
    expect(t.deps.card.status).toBe('cancelled');
  });

  it('a cancel that comes after the download has ended finds it complete', async () => {
    const t = cancellable();
    backend.handler = async (cmd, args) => {
      if (cmd === 'ssh_cancel_transfer') return { found: false };
      const result = await t.handler(cmd, args);
      if (cmd === 'ssh_download_archive') t.press();
      return result;
    };
    expect(await runDownload(join(t.remote, 'data'), t.deps)).toBe('completed');
    expect(readdirSync(t.local)).toEqual(['data']);
    expect(plain(t.written)).toContain('[download] 已完成：');
    expect(t.shell).toEqual([]);
  });
});

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
