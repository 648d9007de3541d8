import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendError, type UploadProgressEvent } from '../api';
import { dropAction } from './fileDrop';
import { MarkerProtocol } from './markers';
import {
  applyUploadProgress,
  formatBytes,
  hiddenUploadCard,
  lastDirOf,
  runUploadBatch,
  tempUploadName,
  uploadFromPicker,
  type UploadDeps,
} from './uploads';
import { MemoryStorage } from '../storage/webStorage';
import { TransferCancel, cancelFromCard } from './transferCancel';

// eslint-disable-next-line no-control-regex
const plain = (lines: string[]) => lines.join('').replace(/\x1b\[[0-9;]*m/g, '');

/** Upload deps whose calls are scripted; records what the terminal shows. */
function fakeDeps(over: Partial<UploadDeps> = {}) {
  const written: string[] = [];
  const hides: number[] = [];
  let n = 0;
  const deps: UploadDeps = {
    canTransfer: () => true,
    expand: async (paths) => paths.map((p) => ({ localPath: p, relativePath: p.split('/').pop()! })),
    upload: async (_id, _local, name) => ({ remotePath: `/tmp/${name}` }),
    move: async () => ({ status: 0, size: 0 }),
    runShell: async () => 0,
    cancel: new TransferCancel(async () => true),
    newId: () => `id${++n}`,
    write: (t) => written.push(t),
    card: hiddenUploadCard(),
    hideDropHint: () => {},
    hideCardAfter: (ms) => hides.push(ms),
    ...over,
  };
  return { deps, written, hides };
}

describe('upload batch', () => {
  it('three files, the second failing: each line, the yellow summary and a 2600 ms card', async () => {
    const { deps, written, hides } = fakeDeps({
      upload: async (id, _l, name) => {
        if (id === 'id2') throw new BackendError('UPLOAD_FAILED: 磁盘已满');
        return { remotePath: `/tmp/${name}` };
      },
    });
    const summary = await runUploadBatch(['/l/a.txt', '/l/b.txt', '/l/c.txt'], deps);
    expect(summary).toEqual({ ok: 2, failed: 1 });
    expect(plain(written)).toBe(
      '\r\n[upload] a.txt -> 当前目录 (1/3)\r\n\r\n' +
        '[upload] 已完成：./a.txt\r\n\r\n' +
        '\r\n[upload] b.txt -> 当前目录 (2/3)\r\n\r\n' +
        '[upload] 上传失败：UPLOAD_FAILED: 磁盘已满\r\n\r\n' +
        '\r\n[upload] c.txt -> 当前目录 (3/3)\r\n\r\n' +
        '[upload] 已完成：./c.txt\r\n\r\n' +
        '[upload] 本次完成 2/3 个文件，失败 1 个。\r\n\r\n',
    );
    expect(written.at(-1)).toContain('\x1b[33m');
    expect(hides).toEqual([2600]);
    expect(deps.card).toMatchObject({ visible: true, status: 'completed', currentIndex: 3, totalCount: 3 });
  });

  it('all good: green summary for several files, none for one, card hidden after 1200 ms', async () => {
    const many = fakeDeps();
    await runUploadBatch(['/l/a', '/l/b'], many.deps);
    expect(plain(many.written).endsWith('[upload] 本次共完成 2/2 个文件。\r\n\r\n')).toBe(true);
    expect(many.hides).toEqual([1200]);
    const one = fakeDeps();
    await runUploadBatch(['/l/a'], one.deps);
    expect(plain(one.written)).toBe('\r\n[upload] a -> 当前目录\r\n\r\n[upload] 已完成：./a\r\n\r\n');
    expect(one.hides).toEqual([1200]);
  });

  it('passes the temporary name, the written path and the size reported so far to the move', async () => {
    const moves: unknown[] = [];
    const uploads: unknown[] = [];
    const { deps } = fakeDeps({
      expand: async () => [{ localPath: '/l/x', relativePath: "dir/./a b'c.txt" }],
      upload: async (id, local, name) => {
        uploads.push([id, local, name]);
        deps.card.totalBytes = 42; // as a progress event would
        return { remotePath: `/tmp/${name}` };
      },
      move: async (...args) => moves.push(args),
    });
    await runUploadBatch(['/l/x'], deps);
    expect(uploads).toEqual([['id1', '/l/x', '.quon-upload-id1-a_b_c.txt']]);
    expect(moves).toEqual([['/tmp/.quon-upload-id1-a_b_c.txt', "dir/a b'c.txt", 42]]);
  });

  it('a path with a ".." part is refused before any upload; the rest of the batch goes on', async () => {
    const uploads: unknown[] = [];
    const moves: unknown[] = [];
    const { deps, written } = fakeDeps({
      expand: async () => [
        { localPath: '/l/k', relativePath: 'drop/../../../root/.ssh/authorized_keys' },
        { localPath: '/l/b', relativePath: 'drop/..\\..\\x' },
        { localPath: '/l/c', relativePath: 'drop/ a' },
      ],
      upload: async (_id, local, name) => (uploads.push(local), { remotePath: `/tmp/${name}` }),
      move: async (...args) => moves.push(args[1]),
    });
    expect(await runUploadBatch(['/l/drop'], deps)).toEqual({ ok: 2, failed: 1 });
    expect(uploads).toEqual(['/l/b', '/l/c']);
    expect(moves).toEqual(['drop/..\\..\\x', 'drop/ a']);
    expect(plain(written)).toContain(
      '[upload] 上传失败：Error: 路径含有“..”，已拒绝：drop/../../../root/.ssh/authorized_keys',
    );
  });

  it.each([
    ['the view cannot transfer', { canTransfer: () => false }, ''],
    ['expansion fails', { expand: () => Promise.reject(new Error('boom')) }, '\r\n[upload] Error: boom\r\n\r\n'],
    [
      'nothing usable is left',
      { expand: async () => [{ localPath: '', relativePath: 'a' }, { localPath: '/l/b', relativePath: './' }] },
      '\r\n[upload] 未检测到可上传的文件。\r\n\r\n',
    ],
  ])('nothing is uploaded when %s', async (_name, over, text) => {
    const calls: unknown[] = [];
    const { deps, written, hides } = fakeDeps({ ...over, upload: async (...a) => (calls.push(a), { remotePath: '' }) });
    await runUploadBatch(['/l/a'], deps);
    expect(calls).toEqual([]);
    expect(plain(written)).toBe(text);
    expect(hides).toEqual([]);
  });
});

describe('cancelling an upload batch', () => {
  /** A batch of a, b, c where `press` is the card's 取消 button at the moment a step chooses. */
  function cancellable() {
    const told: string[] = [];
    const shell: string[] = [];
    const uploads: string[] = [];
    const moves: string[] = [];
    const cancel = new TransferCancel(async (id) => (told.push(id), true));
    const f = fakeDeps({ cancel, runShell: async (c) => (shell.push(c), 0) });
    const press = () => cancelFromCard(f.deps.card, [cancel]);
    return { ...f, told, shell, uploads, moves, press };
  }
  const cancelledBatch =
    '\r\n[upload] a -> 当前目录 (1/3)\r\n\r\n';

  it.each([
    {
      phase: 'while the first file is sent: the backend stops it and removes its part',
      upload: (t: ReturnType<typeof cancellable>) => async () => {
        t.press();
        await new Promise((r) => setTimeout(r, 0));
        throw new BackendError('ssh error: transfer cancelled');
      },
      want: { uploads: ['a'], moves: [], told: ['id1'], shell: [], text: cancelledBatch },
    },
    {
      phase: 'as the first file arrives, too late for the backend: it is not moved but removed',
      upload: (t: ReturnType<typeof cancellable>) => async (_i: string, _l: string, name: string) => {
        t.press();
        return { remotePath: `/tmp/${name}` };
      },
      want: {
        uploads: ['a'],
        moves: [],
        told: ['id1'],
        shell: ["rm -f -- '/tmp/.quon-upload-id1-a'"],
        text: cancelledBatch,
      },
    },
    {
      phase: 'while the first file is moved: it lands, the rest is not sent',
      move: (t: ReturnType<typeof cancellable>) => async () => {
        t.press();
        return { status: 0, size: 0 };
      },
      want: {
        uploads: ['a'],
        moves: ['a'],
        told: [],
        shell: [],
        text: cancelledBatch + '[upload] 已完成：./a\r\n\r\n',
      },
    },
  ])('取消 $phase', async ({ upload, move, want }) => {
    const t = cancellable();
    const up = upload?.(t);
    const mv = move?.(t);
    t.deps.upload = async (id, local, name) => {
      t.uploads.push(local.slice(3));
      if (up && id === 'id1') return up(id, local, name);
      return { remotePath: `/tmp/${name}` };
    };
    t.deps.move = async (_written, relative, size) => {
      t.moves.push(relative);
      if (mv && relative === 'a') return mv();
      return { status: 0, size };
    };
    const summary = await runUploadBatch(['/l/a', '/l/b', '/l/c'], t.deps);
    expect(summary.cancelled).toBe(true);
    expect({ uploads: t.uploads, moves: t.moves, told: t.told, shell: t.shell }).toEqual({
      uploads: want.uploads,
      moves: want.moves,
      told: want.told,
      shell: want.shell,
    });
    expect(plain(t.written)).toBe(`${want.text}[upload] 已取消\r\n\r\n`);
    expect(t.written.at(-1)).toContain('\x1b[33m');
    expect(t.deps.card).toMatchObject({ status: 'cancelled', message: '已取消', cancelling: false });
    expect(t.hides).toEqual([1200]);
  });

  it('a cancel while the last file is moved stops nothing: the batch ends as usual', async () => {
    const t = cancellable();
    t.deps.move = async (_w, relative) => {
      if (relative === 'c') t.press();
      return { status: 0, size: 0 };
    };
    const summary = await runUploadBatch(['/l/a', '/l/b', '/l/c'], t.deps);
    expect(summary).toEqual({ ok: 3, failed: 0 });
    expect(plain(t.written)).not.toContain('已取消');
    expect(plain(t.written).endsWith('[upload] 本次共完成 3/3 个文件。\r\n\r\n')).toBe(true);
    expect(t.deps.card.status).toBe('completed');
  });

  it('another failure during a cancel is reported as it is, and the batch still stops', async () => {
    const t = cancellable();
    t.deps.upload = async () => {
      t.press();
      throw new BackendError('UPLOAD_FAILED: 连接已断开');
    };
    const summary = await runUploadBatch(['/l/a', '/l/b'], t.deps);
    expect(summary).toEqual({ ok: 0, failed: 1, cancelled: true });
    expect(plain(t.written)).toBe(
      '\r\n[upload] a -> 当前目录 (1/2)\r\n\r\n' +
        '[upload] 上传失败：UPLOAD_FAILED: 连接已断开\r\n\r\n' +
        '[upload] 已取消\r\n\r\n',
    );
  });

  it('progress events after 取消 keep the card saying so', () => {
    const card = hiddenUploadCard();
    Object.assign(card, { visible: true, status: 'progress' });
    cancelFromCard(card, [new TransferCancel(async () => true)]);
    applyUploadProgress(card, {
      sessionId: 's',
      transferId: 't',
      fileName: 'a',
      localPath: '/l/a',
      remotePath: '/tmp/a',
      bytesSent: 50,
      totalBytes: 100,
      status: 'progress',
      message: null,
    });
    expect([card.percent, card.message]).toEqual([50, '正在取消...']);
  });
});

describe('upload into a real shell through the marker protocol', () => {
  const dirs: string[] = [];
  afterEach(() => dirs.splice(0).forEach((d) => rmSync(d, { recursive: true, force: true })));

  it('a dropped folder lands below the shell’s directory, sub-folders created, odd names intact', async () => {
    const root = realpathSync(mkdtempSync(join(tmpdir(), 'quon-upload-')));
    dirs.push(root);
    const [local, remoteTmp, shellCwd] = ['local', 'tmp', 'home'].map((d) => join(root, d));
    for (const d of [local, remoteTmp, shellCwd]) mkdirSync(d);
    writeFileSync(join(local, "a b'c.txt"), 'quote');
    writeFileSync(join(local, '$(touch pwned).txt'), 'dollar');

    // The remote shell: each typed line runs in bash in `shellCwd`; its output comes back as
    // terminal output through the view's filter.
    const shown: string[] = [];
    const markers: MarkerProtocol = new MarkerProtocol({
      send: async (line) => {
        const out = execFileSync('bash', ['--norc', '-c', line.replace(/\r$/, '')], { cwd: shellCwd, encoding: 'utf8' });
        setTimeout(() => shown.push(markers.filter(`${line}\r\n${out.replace(/\n/g, '\r\n')}$ `)), 0);
      },
      newToken: () => crypto.randomUUID(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });

    const { deps, written } = fakeDeps({
      expand: async () => [
        { localPath: join(local, "a b'c.txt"), relativePath: "drop/a b'c.txt" },
        { localPath: join(local, '$(touch pwned).txt'), relativePath: 'drop/sub/$(touch pwned).txt' },
      ],
      upload: async (_id, localPath, name) => {
        copyFileSync(localPath, join(remoteTmp, name));
        deps.card.totalBytes = statSync(localPath).size;
        return { remotePath: join(remoteTmp, name) };
      },
      move: (w, r, s) => markers.moveIntoCwd(w, r, s),
      newId: () => crypto.randomUUID(),
    });
    const summary = await runUploadBatch([local], deps);

    expect(plain(written)).not.toContain('上传失败');
    expect(summary).toEqual({ ok: 2, failed: 0 });
    expect(readFileSync(join(shellCwd, "drop/a b'c.txt"), 'utf8')).toBe('quote');
    expect(readFileSync(join(shellCwd, 'drop/sub/$(touch pwned).txt'), 'utf8')).toBe('dollar');
    expect(readdirSync(remoteTmp)).toEqual([]);
    expect(readdirSync(shellCwd)).toEqual(['drop']);
    expect(shown.join('')).not.toMatch(/__QUON_MOVE__[0-9a-f-]+__/);
    expect(shown.join('')).toContain('$ ');
  });
});

describe('upload rules', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10 * 1024, '10.0 KB'],
    [100 * 1024, '100 KB'],
    [1024 * 1024, '1.00 MB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('formatBytes(%d) = %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it('temporary names keep only letters, digits, dot, underscore and dash', () => {
    expect(tempUploadName('u-1', "a b'c.txt")).toBe('.quon-upload-u-1-a_b_c.txt');
    expect(tempUploadName('u', '报告;$(x).tar.gz')).toBe('.quon-upload-u-_____x_.tar.gz');
  });

  it.each([
    ['/home/u/a.txt', '/home/u'],
    ['C:\\Users\\u\\a.txt', 'C:\\Users\\u'],
    ['/a.txt', '/'],
    ['a.txt', ''],
  ])('remembered folder of %s is %s', (path, dir) => {
    expect(lastDirOf(path)).toBe(dir);
  });

  const ev = (over: Partial<UploadProgressEvent>): UploadProgressEvent => ({
    sessionId: 's',
    transferId: 't',
    fileName: 'a.bin',
    localPath: '/l/a.bin',
    remotePath: '/tmp/a.bin',
    bytesSent: 0,
    totalBytes: 0,
    status: 'progress',
    message: null,
    ...over,
  });
  it.each([
    ['a share of the total, rounded', ev({ bytesSent: 1, totalBytes: 3 }), 33, '1 B / 3 B'],
    ['never above 100', ev({ bytesSent: 5, totalBytes: 3 }), 100, '5 B / 3 B'],
    ['empty file completed', ev({ status: 'completed' }), 100, '上传完成'],
    ['empty file in progress', ev({}), 0, '0 B / 0 B'],
    ['the event’s message wins', ev({ bytesSent: 2048, totalBytes: 4096, message: '连接中' }), 50, '连接中'],
  ])('progress: %s', (_name, event, percent, message) => {
    const card = hiddenUploadCard();
    applyUploadProgress(card, event);
    expect(card).toMatchObject({ visible: true, fileName: 'a.bin', percent, message });
  });

  it.each([
    ['the batch named the card: its relative path stays', 'tree/sub/a b.bin', 'tree/sub/a b.bin'],
    ['a card without a name drops the temporary prefix', '', 'a_b.bin'],
  ])('progress of a temporary file: %s', (_name, before, shown) => {
    const card = hiddenUploadCard();
    card.fileName = before;
    const temp = tempUploadName('6e55b0c2-8a9d-4d8e-9f39-0a4c1a2b3c4d', 'a b.bin');
    applyUploadProgress(card, ev({ fileName: temp, bytesSent: 1, totalBytes: 2 }));
    expect(card.fileName).toBe(shown);
  });
});

describe('file drop', () => {
  const frame = { left: 100, top: 50, right: 500, bottom: 450 };
  it.each([
    ['enter inside shows the hint', { type: 'enter', position: { x: 200, y: 200 } }, true, 'hint'],
    ['over on the edge (scaled) shows the hint', { type: 'over', position: { x: 1000, y: 900 } }, true, 'hint'],
    ['drop inside uploads', { type: 'drop', position: { x: 400, y: 400 }, paths: ['/a'] }, true, 'upload'],
    ['drop outside is ignored', { type: 'drop', position: { x: 1200, y: 400 } }, true, 'none'],
    ['no position', { type: 'over', position: null }, true, 'none'],
    ['leave', { type: 'leave', position: { x: 400, y: 400 } }, true, 'none'],
    ['not connected', { type: 'drop', position: { x: 400, y: 400 } }, false, 'none'],
  ] as const)('%s', (_name, event, can, action) => {
    expect(dropAction(event, can, frame, 2)).toBe(action);
  });
});

describe('upload from the picker', () => {
  function pickerDeps(pick: (dir: string | null) => Promise<string[] | null>, connected = true) {
    const storage = new MemoryStorage();
    const log: string[] = [];
    const uploaded: string[][] = [];
    const deps = {
      canTransfer: () => connected,
      storage,
      pick: (dir: string | null) => (log.push(`pick ${dir}`), pick(dir)),
      upload: async (paths: string[]) => uploaded.push(paths),
      warn: (m: string) => log.push(`warn ${m}`),
      error: (m: string) => log.push(`error ${m}`),
    };
    return { deps, storage, log, uploaded };
  }

  it('starts in the remembered folder, remembers the new one and uploads the choice', async () => {
    const t = pickerDeps(async () => ['/home/u/docs/a.txt', '/home/u/docs/b.txt']);
    t.storage.setItem('quonSsh:uploadLastDir', '/home/u');
    await uploadFromPicker(t.deps);
    expect(t.log).toEqual(['pick /home/u']);
    expect(t.storage.getItem('quonSsh:uploadLastDir')).toBe('/home/u/docs');
    expect(t.uploaded).toEqual([['/home/u/docs/a.txt', '/home/u/docs/b.txt']]);
  });

  it.each([
    ['not connected', async () => ['/a/b'], false, ['warn 当前 SSH 会话未连接']],
    ['cancelled', async () => null, true, ['pick null']],
    ['nothing chosen', async () => [], true, ['pick null']],
    ['the picker fails', () => Promise.reject(new BackendError('对话框不可用')), true, ['pick null', 'error 选择文件失败：对话框不可用']],
  ])('%s: nothing is uploaded or remembered', async (_name, pick, connected, log) => {
    const t = pickerDeps(pick, connected);
    await uploadFromPicker(t.deps);
    expect(t.log).toEqual(log);
    expect(t.uploaded).toEqual([]);
    expect(t.storage.getItem('quonSsh:uploadLastDir')).toBeNull();
  });
});
