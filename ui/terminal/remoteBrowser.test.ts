import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendError } from '../api';
import { runRemoteShellCommand } from './markerCommands';
import { MarkerProtocol } from './markers';
import {
  checkNewName,
  closedBrowser,
  clickRow,
  deleteEntry,
  doubleClickRow,
  extensionOf,
  goParent,
  goTyped,
  joinPath,
  typedPath,
  kindOf,
  listDir,
  menuPosition,
  openAt,
  parentPath,
  permissionColumn,
  renameCommand,
  renameEntry,
  sizeColumn,
  sortEntries,
  timeColumn,
  toRemoteEntry,
  type BrowserDeps,
  type BrowserState,
  type RemoteEntry,
} from './remoteBrowser';

const entry = (name: string, type = 'file', over: Partial<RemoteEntry> = {}): RemoteEntry => ({
  name,
  type,
  sizeBytes: null,
  mtimeUnixSecs: null,
  modeBits: null,
  ...over,
});

describe('paths', () => {
  it.each([
    ['', 'a', './a'],
    ['.', 'a', './a'],
    ['/srv/dir ', 'a', '/srv/dir /a'],
    ['/', 'etc', '/etc'],
    ['/srv/www/', 'x', '/srv/www/x'],
    ['data', "it's", "data/it's"],
  ])('join(%j, %j) is %j', (dir, name, want) => {
    expect(joinPath(dir, name)).toBe(want);
  });

  it.each([
    ['/srv/www/', '/srv'],
    ['/srv/www', '/srv'],
    ['/srv', '/'],
    ['/srv/', '/'],
    ['/', '/'],
    ['data', '.'],
    ['data/', '.'],
    ['a/b', 'a'],
    ['./a', '.'],
    ['', '.'],
    ['.', '.'],
    ['./', '.'],
    ['/srv/ ', '/srv'],
    ['/srv /x', '/srv '],
  ])('parent of %j is %j', (path, want) => {
    expect(parentPath(path)).toBe(want);
  });
});

describe('columns', () => {
  it.each([
    [entry('d', 'dir', { sizeBytes: 4096 }), '文件夹'],
    [entry('l', 'symlink', { sizeBytes: 10 }), '-'],
    [entry('f', 'file', { sizeBytes: null }), '0 MB'],
    [entry('f', 'file', { sizeBytes: 0 }), '0 MB'],
    [entry('f', 'file', { sizeBytes: -5 }), '0 MB'],
    [entry('f', 'file', { sizeBytes: 10485 }), '< 0.01 MB'],
    [entry('f', 'file', { sizeBytes: 10486 }), '0.01 MB'],
    [entry('f', 'file', { sizeBytes: 1024 * 1024 * 1.5 }), '1.50 MB'],
    [entry('f', 'file', { sizeBytes: 5 * 1024 ** 3 }), '5120.00 MB'],
  ])('size of %o is %j', (e, want) => {
    expect(sizeColumn(e)).toBe(want);
  });

  it('modified time is local "YYYY-MM-DD HH:mm", "-" when unknown', () => {
    const secs = new Date(2026, 5, 5, 8, 3, 59).getTime() / 1000;
    expect(timeColumn(entry('f', 'file', { mtimeUnixSecs: secs }))).toBe('2026-06-05 08:03');
    expect(timeColumn(entry('f', 'file', { mtimeUnixSecs: 0 }))).toBe('-');
    expect(timeColumn(entry('f', 'file', { mtimeUnixSecs: null }))).toBe('-');
  });

  it.each([
    [null, '-'],
    [0, '---------'],
    [0o755, 'rwxr-xr-x'],
    [0o100644, 'rw-r--r--'],
    [0o40750, 'rwxr-x---'],
    [0o4777, 'rwxrwxrwx'],
    [0o001, '--------x'],
  ])('permissions of mode %o are %j', (mode, want) => {
    expect(permissionColumn(entry('f', 'file', { modeBits: mode }))).toBe(want);
  });

  it.each([
    ['photo.JPG', 'file', 'image', '图片'],
    ['clip.webm', 'file', 'video', '视频'],
    ['backup.tar.gz', 'file', 'archive', '压缩包'],
    ['App.vue', 'file', 'code', '代码/配置'],
    ['prod.env', 'file', 'code', '代码/配置'],
    ['README.md', 'file', 'document', '文档'],
    ['.env', 'file', 'other', '文件'],
    ['notes.', 'file', 'other', '文件'],
    ['Makefile', 'file', 'other', '文件'],
    ['socket', 'other', 'other', '其他'],
    ['link.png', 'symlink', 'image', '图片'],
    ['site.html', 'dir', 'dir', '文件夹'],
  ])('%j (%s) is %s "%s"', (name, type, cls, label) => {
    expect(kindOf(entry(name, type))).toEqual({ cls, label });
  });

  it.each([
    ['.bashrc', ''],
    ['a.', ''],
    ['a.b.', ''],
    ['..x', 'x'],
    ['a.TaR.Gz', 'gz'],
  ])('extension of %j is %j', (name, want) => {
    expect(extensionOf(name)).toBe(want);
  });
});

describe('entries', () => {
  it('takes what the backend left out or mistyped', () => {
    expect(toRemoteEntry({ name: 'a', entryType: 'file', sizeBytes: 3, mtimeUnixSecs: 7, modeBits: 420 })).toEqual(
      entry('a', 'file', { sizeBytes: 3, mtimeUnixSecs: 7, modeBits: 420 }),
    );
    expect(toRemoteEntry({})).toEqual(entry('', 'other'));
    expect(toRemoteEntry({ name: 5, entryType: '', sizeBytes: '12', mtimeUnixSecs: null, modeBits: NaN })).toEqual(
      entry('', 'other', { sizeBytes: 0, mtimeUnixSecs: null, modeBits: 0 }),
    );
  });

  it('sorts directories first, then by name', () => {
    const sorted = sortEntries([
      entry('b.txt'),
      entry('zeta', 'dir'),
      entry('link', 'symlink'),
      entry('Alpha', 'dir'),
      entry('a.txt'),
    ]);
    expect(sorted.map((e) => e.name)).toEqual(['Alpha', 'zeta', 'a.txt', 'b.txt', 'link']);
  });

  it.each([
    ['', '名称不能为空'],
    ['   ', '名称不能为空'],
    ['a/b', '名称不能包含斜杠 / 或反斜杠 \\'],
    ['a\\b', '名称不能包含斜杠 / 或反斜杠 \\'],
    ['..', '名称不能是 ..'],
    [' . ', '名称不能是 .'],
    ['taken.txt', '当前目录下已存在同名条目'],
    ['old.txt', true],
    [' new.txt ', true],
  ])('a new name %j for old.txt gives %j', (input, want) => {
    expect(checkNewName(input, 'old.txt', [entry('old.txt'), entry('taken.txt')])).toBe(want);
  });

  it.each([
    [500, 300, 1280, 800, 500, 300],
    [1270, 790, 1280, 800, 1068, 668],
    [2, 3, 1280, 800, 12, 12],
  ])('menu at (%i, %i) on %ix%i opens at (%i, %i)', (x, y, w, h, wx, wy) => {
    expect(menuPosition(x, y, w, h)).toEqual({ x: wx, y: wy });
  });
});

// ---- Actions

interface Recorder {
  deps: BrowserDeps;
  listed: string[];
  notices: string[];
  commands: string[];
}

function recorder(over: Partial<BrowserDeps> = {}): Recorder {
  const r: Recorder = { listed: [], notices: [], commands: [], deps: undefined as never };
  r.deps = {
    list: async (dir) => {
      r.listed.push(dir);
      return { entries: [] };
    },
    runShell: async (command) => {
      r.commands.push(command);
      return 0;
    },
    confirm: async () => true,
    prompt: async () => null,
    success: (m) => r.notices.push(`success:${m}`),
    error: (m) => r.notices.push(`error:${m}`),
    ...over,
  };
  return r;
}

function browserAt(dir: string, entries: RemoteEntry[] = []): BrowserState {
  const s = closedBrowser();
  openAt(s, dir);
  s.entries = entries;
  return s;
}

describe('browsing', () => {
  it('lists sorted entries, and shows a failure in the panel with no entries', async () => {
    const s = browserAt('/srv', [entry('stale')]);
    let fail = false;
    const r = recorder({
      list: async () => {
        if (fail) throw new BackendError('LIST_FAILED: 权限不足');
        return { entries: [{ name: 'b', entryType: 'file' }, { name: 'a', entryType: 'dir' }] as never };
      },
    });
    expect(await listDir(s, r.deps, '/srv/www')).toBe(true);
    expect([s.currentDir, s.entries.map((e) => e.name), s.loading]).toEqual(['/srv/www', ['a', 'b'], false]);
    fail = true;
    expect(await listDir(s, r.deps, '/root')).toBe(false);
    expect([s.currentDir, s.entries, s.error, s.loading]).toEqual(['/srv/www', [], 'LIST_FAILED: 权限不足', false]);
  });

  it('parent, typed path and double clicks move the listing; an empty typed path is refused', async () => {
    const r = recorder();
    const s = browserAt('/srv/www/');
    await goParent(s, r.deps);
    expect([s.pathInput, s.selectedPath, s.selectedType, s.currentDir]).toEqual(['/srv', '/srv', 'dir', '/srv']);
    await goParent(s, r.deps);
    expect(s.currentDir).toBe('/');

    s.pathInput = '   ';
    await goTyped(s, r.deps);
    expect(s.error).toBe('请输入远程路径');
    s.pathInput = ' /etc ';
    await goTyped(s, r.deps);
    expect([s.currentDir, s.selectedPath, s.error]).toEqual(['/etc', '/etc', '']);

    await doubleClickRow(s, r.deps, entry('hosts'));
    expect([s.selectedPath, s.pathInput, s.currentDir]).toEqual(['/etc/hosts', '/etc/hosts', '/etc']);
    await doubleClickRow(s, r.deps, entry('ssh', 'dir'));
    expect([s.selectedPath, s.pathInput, s.currentDir]).toEqual(['/etc/ssh', '/etc/ssh', '/etc/ssh']);
    expect(r.listed).toEqual(['/srv', '/', '/etc', '/etc/ssh']);
  });
});

describe('absolute paths', () => {
  // The server resolves every listed directory; the shell may stand anywhere else.
  const resolving = (resolved: Record<string, string>) => {
    const r = recorder();
    r.deps.list = async (dir) => {
      r.listed.push(dir);
      return { entries: [], path: resolved[dir] ?? dir };
    };
    return r;
  };

  it.each([
    ['a relative path from the shown directory', '/srv/www', 'build', '/srv/www/build', '/data/build'],
    ['a relative path when the shell gave only "."', '.', 'build', './build', '/home/u/build'],
    ['an absolute path as typed', '/srv', ' /etc/../var ', '/etc/../var', '/var'],
  ])('%s is listed, then stands as the resolved path', async (_what, cwd, typed, listed, resolved) => {
    const r = resolving({ [listed]: resolved });
    const s = browserAt(cwd);
    s.pathInput = typed;
    await goTyped(s, r.deps);
    expect(r.listed[0]).toBe(listed);
    expect([s.currentDir, s.pathInput, s.selectedPath]).toEqual([resolved, resolved, resolved]);

    await deleteEntry(s, r.deps, entry('old', 'dir'));
    await doubleClickRow(s, r.deps, entry('sub', 'dir'));
    expect(r.commands).toEqual([`rm -rf -- '${resolved}/old'`]);
    expect(s.currentDir).toBe(`${resolved}/sub`);
  });

  // Typed text loses the ASCII blanks at its ends, nothing else: U+3000, U+00A0 and U+2028 may
  // end a real name (JavaScript's trim would take them too).
  it.each([
    ['/srv', ' data.csv ', '/srv/data.csv'],
    ['/srv', '\t/etc/hosts\r\n', '/etc/hosts'],
    ['/srv', '/etc/hosts', '/etc/hosts'],
    ['/srv', '  ', ''],
    ['', 'x', 'x'],
    ['/srv', 'x\u3000', '/srv/x\u3000'],
    ['/srv', '\u00a0x ', '/srv/\u00a0x'],
    ['/srv', ' /srv/x\u2028', '/srv/x\u2028'],
  ])('from %j the typed %j is downloaded as %j', (dir, typed, want) => {
    const s = closedBrowser();
    s.currentDir = dir;
    s.pathInput = typed;
    expect(typedPath(s)).toBe(want);
  });

  it.each(['report.pdf ', ' lead', '\u3000wide\u00a0', 'note\n', '\t'])(
    'a clicked file %j is downloaded by its exact name',
    (name) => {
      const s = browserAt('/srv');
      clickRow(s, entry(name));
      expect(typedPath(s)).toBe(`/srv/${name}`);
      // Once the user edits the input, it is typed text again.
      s.pathInput = `${s.pathInput}x `;
      expect(typedPath(s)).toBe(`/srv/${name}x`);
    },
  );

  it('a folder entered by a double click, or its parent, stands exactly as the server listed it', async () => {
    const r = resolving({ '/srv/sub ': '/data/sub ' });
    const s = browserAt('/srv');
    await doubleClickRow(s, r.deps, entry('sub ', 'dir'));
    expect(r.listed).toEqual(['/srv/sub ']);
    expect(typedPath(s)).toBe('/data/sub ');
    await goParent(s, r.deps);
    expect(typedPath(s)).toBe('/data');

    // With no listed folder, the parent is that of the typed path, trimmed as typed.
    const t = closedBrowser();
    t.pathInput = ' /var/log \n';
    await goParent(t, r.deps);
    expect([t.pathInput, r.listed.at(-1)]).toEqual(['/var', '/var']);
  });
});

describe('delete and rename', () => {
  it('delete asks first, types the quoted rm, and refreshes; cancelling types nothing', async () => {
    const asked: string[] = [];
    let answer = false;
    const r = recorder({
      confirm: async (title, message, ok, cancel) => {
        asked.push([title, message, ok, cancel].join('|'));
        return answer;
      },
    });
    const s = browserAt('/srv', [entry("it's", 'dir'), entry('a.log')]);
    s.pathInput = "/srv/it's";
    await deleteEntry(s, r.deps, entry("it's", 'dir'));
    expect(r.commands).toEqual([]);

    answer = true;
    await deleteEntry(s, r.deps, entry("it's", 'dir'));
    await deleteEntry(s, r.deps, entry('a.log'));
    expect(asked).toEqual([
      '删除文件夹|确定删除文件夹「it\'s」吗？该操作会递归删除文件夹下所有内容，删除后无法恢复。|删除|取消',
      '删除文件夹|确定删除文件夹「it\'s」吗？该操作会递归删除文件夹下所有内容，删除后无法恢复。|删除|取消',
      '删除文件|确定删除文件「a.log」吗？删除后无法恢复。|删除|取消',
    ]);
    expect(r.commands).toEqual([`rm -rf -- '/srv/it'"'"'s'`, `rm -f -- '/srv/a.log'`]);
    expect([s.pathInput, s.selectedPath, s.busy]).toEqual(['/srv', '', false]);
    expect(r.notices).toEqual(['success:已删除', 'success:已删除']);
    expect(r.listed).toEqual(['/srv', '/srv']);
  });

  it.each([
    [1, '删除失败（exit=1），请检查权限或文件是否被占用'],
    [new Error('远程命令执行超时，请确认 shell 当前状态'), '远程命令执行超时，请确认 shell 当前状态'],
  ])('a failed delete (%s) is an error notice and the busy flag goes off', async (outcome, notice) => {
    const s = browserAt('/srv', [entry('a')]);
    const r = recorder({
      runShell: async () => {
        expect(s.busy).toBe(true);
        if (outcome instanceof Error) throw outcome;
        return outcome;
      },
    });
    await deleteEntry(s, r.deps, entry('a'));
    expect([r.notices, s.busy, r.listed]).toEqual([[`error:${notice}`], false, []]);
  });

  it('rename checks the name, moves, and follows the selection and the path input', async () => {
    const s = browserAt('/srv', [entry('old.txt'), entry('taken')]);
    s.selectedPath = '/srv/old.txt';
    s.pathInput = '/srv/old.txt';
    let check: ((v: string) => true | string) | undefined;
    const r = recorder({
      prompt: async (title, message, initial, ok, cancel, c) => {
        expect([title, message, initial, ok, cancel]).toEqual(['重命名', '请为「old.txt」输入新名称', 'old.txt', '确定', '取消']);
        check = c;
        return '  new.txt ';
      },
    });
    await renameEntry(s, r.deps, entry('old.txt'));
    expect(check?.('taken')).toBe('当前目录下已存在同名条目');
    expect(r.commands).toEqual([renameCommand('/srv/old.txt', '/srv/new.txt')]);
    expect([s.selectedPath, s.selectedType, s.pathInput, s.busy]).toEqual(['/srv/new.txt', 'file', '/srv/new.txt', false]);
    expect(r.notices).toEqual(['success:已重命名']);
  });

  it.each([
    [null, []],
    ['old.txt', []],
    ['  ', []],
  ])('rename answered %j types nothing', async (answer, notices) => {
    const r = recorder({ prompt: async () => answer });
    await renameEntry(browserAt('/srv', [entry('old.txt')]), r.deps, entry('old.txt'));
    expect([r.commands, r.notices]).toEqual([[], notices]);
  });

  it.each([
    [17, '重命名失败：当前目录下已存在同名文件/文件夹「new」'],
    [1, '重命名失败（exit=1），请检查权限或路径'],
  ])('rename status %i is the notice %j', async (status, notice) => {
    const s = browserAt('/srv', [entry('old')]);
    const r = recorder({ prompt: async () => 'new', runShell: async () => status });
    await renameEntry(s, r.deps, entry('old'));
    expect([r.notices, s.busy, r.listed]).toEqual([[`error:${notice}`], false, []]);
  });
});

// ---- The typed commands in a real shell

const dirs: string[] = [];
afterEach(() => {
  for (const d of dirs.splice(0)) rmSync(d, { recursive: true, force: true });
});

/** Runs the wrapped command line in bash, then proves the shell still runs by printing after it. */
function runWrapped(command: string, cwd: string): string {
  const line = runRemoteShellCommand('tok-1', command).replace(/\r$/, '');
  return execFileSync('bash', ['--norc', '-c', `${line}\nprintf ALIVE`], { cwd, encoding: 'utf8' });
}

describe('delete and rename in bash', () => {
  it('rename refuses a name taken on the server with 17 and keeps the shell; else moves', () => {
    const root = mkdtempSync(join(tmpdir(), 'quon-rename-'));
    dirs.push(root);
    writeFileSync(join(root, "a 'q'.txt"), 'A');
    writeFileSync(join(root, 'b$(x).txt'), 'B');

    const taken = runWrapped(renameCommand(join(root, "a 'q'.txt"), join(root, 'b$(x).txt')), root);
    expect(taken).toMatch(/__QUON_SH__tok-1__17__\nALIVE$/);
    expect(readdirSync(root).sort()).toEqual(["a 'q'.txt", 'b$(x).txt']);

    const moved = runWrapped(renameCommand(join(root, "a 'q'.txt"), join(root, 'c;rm -rf x')), root);
    expect(moved).toMatch(/__QUON_SH__tok-1__0__\nALIVE$/);
    expect(readdirSync(root).sort()).toEqual(['b$(x).txt', 'c;rm -rf x']);

    const dangling = join(root, 'dangling');
    execFileSync('ln', ['-s', join(root, 'nowhere'), dangling]);
    expect(runWrapped(renameCommand(join(root, 'b$(x).txt'), dangling), root)).toMatch(/__17__/);
  });

  it('delete removes a folder with a quote in its name and nothing beside it', () => {
    const root = mkdtempSync(join(tmpdir(), 'quon-delete-'));
    dirs.push(root);
    mkdirSync(join(root, "it's", 'deep'), { recursive: true });
    writeFileSync(join(root, "it's", 'deep', 'f'), 'x');
    writeFileSync(join(root, 'it'), 'keep');
    const s = browserAt(root, [entry("it's", 'dir')]);
    const r = recorder({
      runShell: async (command) => {
        const out = runWrapped(command, root);
        return Number(/__QUON_SH__tok-1__(\d+)__/.exec(out)![1]);
      },
    });
    return deleteEntry(s, r.deps, entry("it's", 'dir')).then(() => {
      expect(existsSync(join(root, "it's"))).toBe(false);
      expect(readdirSync(root)).toEqual(['it']);
      expect(r.notices).toEqual(['success:已删除']);
    });
  });

  it('runs through the marker protocol: the status comes back from the shell', async () => {
    const root = mkdtempSync(join(tmpdir(), 'quon-sh-'));
    dirs.push(root);
    const markers: MarkerProtocol = new MarkerProtocol({
      send: async (line) => {
        const out = execFileSync('bash', ['--norc', '-c', line.replace(/\r$/, '')], { cwd: root, encoding: 'utf8' });
        setTimeout(() => markers.filter(`${line}\r\n${out.replace(/\n/g, '\r\n')}$ `), 0);
      },
      newToken: () => crypto.randomUUID(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    writeFileSync(join(root, 'x'), '');
    writeFileSync(join(root, 'y'), '');
    const s = browserAt(root, [entry('x'), entry('y')]);
    const r = recorder({ prompt: async () => 'z', runShell: (c, ms) => markers.runRemoteShell(c, ms) });
    await renameEntry(s, r.deps, entry('x'));
    expect(readdirSync(root).sort()).toEqual(['y', 'z']);
    await renameEntry(s, r.deps, entry('y'));
    expect(r.notices).toEqual(['success:已重命名', 'error:重命名失败：当前目录下已存在同名文件/文件夹「z」']);
    expect(readdirSync(root).sort()).toEqual(['y', 'z']);
  });
});
