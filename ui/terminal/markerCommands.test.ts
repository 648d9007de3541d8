import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  archivePathFor,
  decodeCwd,
  findReply,
  climbsOut,
  moveIntoCwdCommand,
  normalizeRelativePath,
  packRemoteSourceCommand,
  probeCwdCommand,
  removeReplies,
  runRemoteShellCommand,
  splitSourcePath,
} from './markerCommands';

const TOKEN = '0f8e7d6c-5b4a-4321-8765-43210fedcba9';

/** Runs a command line in a real shell, as the remote shell would run it after Enter. */
function runInShell(line: string, cwd: string, shell: 'bash' | 'dash' = 'bash'): string {
  expect(line.endsWith('\r')).toBe(true);
  const args = shell === 'bash' ? ['--norc', '-c'] : ['-c'];
  return execFileSync(shell, [...args, line.slice(0, -1)], {
    cwd,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
  });
}

const scratchDirs: string[] = [];
afterAll(() => {
  for (const dir of scratchDirs) rmSync(dir, { recursive: true, force: true });
});

function scratch(): string {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'quon-marker-')));
  scratchDirs.push(dir);
  return dir;
}

describe('command texts', () => {
  it('probe', () => {
    expect(probeCwdCommand(TOKEN)).toBe(
      `__quon_pwd_token='${TOKEN}'; __quon_pwd_enc='hex'; __quon_pwd_val=$( (pwd -P 2>/dev/null || pwd) | od -An -tx1 -v 2>/dev/null | tr -d ' \\r\\n' ); if [ -z "$__quon_pwd_val" ]; then __quon_pwd_enc='b64'; __quon_pwd_val=$( (pwd -P 2>/dev/null || pwd) | base64 | tr -d '\\r\\n' ); fi; printf '__QUON_CWD__%s__%s__%s__\\n' "$__quon_pwd_token" "$__quon_pwd_enc" "$__quon_pwd_val"; unset __quon_pwd_token __quon_pwd_enc __quon_pwd_val\r`,
    );
  });

  it('move into the working directory, with and without a parent folder', () => {
    expect(moveIntoCwdCommand(TOKEN, '/tmp/.quon-upload-x-a_b_c.txt', "sub/a b'c.txt")).toBe(
      `__quon_dst='./sub/a b'"'"'c.txt'; __quon_sz=0; if mkdir -p -- './sub'; then if [ -d "$__quon_dst" ]; then __quon_rc=17; else mv -f -- '/tmp/.quon-upload-x-a_b_c.txt' "$__quon_dst"; __quon_rc=$?; if [ "$__quon_rc" -eq 0 ]; then chmod -- "$(umask -S | tr -d x)" "$__quon_dst" >/dev/null 2>&1; fi; fi; else __quon_rc=$?; fi; if [ "$__quon_rc" -eq 0 ] && [ -f "$__quon_dst" ]; then __quon_sz=$(LC_ALL=C wc -c < "$__quon_dst" 2>/dev/null | tr -d ' \\r\\n'); fi; printf '__QUON_MOVE__%s__%s__%s__\\n' '${TOKEN}' "$__quon_rc" "\${__quon_sz:-0}"; unset __quon_dst __quon_rc __quon_sz\r`,
    );
    expect(moveIntoCwdCommand(TOKEN, '/tmp/f', 'f.txt')).toContain(
      `__quon_sz=0; if true; then if [ -d "$__quon_dst" ]; then __quon_rc=17; else mv -f -- '/tmp/f' "$__quon_dst";`,
    );
  });

  it('remote shell wrapper', () => {
    expect(runRemoteShellCommand(TOKEN, "rm -f -- '/srv/a'")).toBe(
      `__quon_rc=0; { rm -f -- '/srv/a' ; __quon_rc=$?; } 2>/dev/null; printf '__QUON_SH__%s__%s__\\n' '${TOKEN}' "$__quon_rc"\r`,
    );
  });

  it('pack: the second tr holds a raw space, line feed and carriage return', () => {
    const line = packRemoteSourceCommand(TOKEN, '/srv/data', 'alice');
    expect(line.startsWith(
      `__quon_src='/srv/data'; __quon_parent='/srv'; __quon_name='data'; ` +
        `__quon_out='/srv/.quon-download-${TOKEN}.tar.gz'; rm -f -- "$__quon_out";`,
    )).toBe(true);
    expect(line).not.toMatch(/dirname|basename/);
    expect(line).toContain(`chown -- 'alice' "$__quon_out"`);
    expect(line).toContain(
      `tar --no-unquote -C "$__quon_parent" --use-compress-program="$__quon_z" -cf "$__quon_out" -- "$__quon_name"`,
    );
    expect(line).toContain(`-czf "$__quon_out" -- "$__quon_name"`);
    expect(line).toContain(`ls -lad -- "$__quon_out"`);
    expect(line).not.toContain('chmod');
    expect(line).toContain(`| tr -d ' \n\r'); [ -z "$__quon_size" ] && __quon_size=0; fi;`);
    expect(line).toContain(
      `printf '__QUON_PACK__%s__%s__%s__%s__%s__%s__\\n' '${TOKEN}' "$__quon_code" "$__quon_exist" "$__quon_size" "$__quon_out" "$__quon_stat"; unset __quon_src __quon_out __quon_parent __quon_name __quon_code __quon_exist __quon_size __quon_stat __quon_z\r`,
    );
  });

  it("the shell's echo of a typed line never holds a reply", () => {
    const lines = [
      probeCwdCommand(TOKEN),
      moveIntoCwdCommand(TOKEN, '/tmp/f', 'f'),
      runRemoteShellCommand(TOKEN, 'true'),
      packRemoteSourceCommand(TOKEN, '/srv/x', 'u'),
    ];
    for (const line of lines) {
      for (const kind of ['CWD', 'MOVE', 'SH', 'PACK'] as const) {
        expect(findReply(kind, TOKEN, line)).toBeNull();
        expect(removeReplies(kind, line)).toBe(line);
      }
    }
  });
});

describe('a source path taken apart', () => {
  it.each([
    ['/srv/data', '/srv', 'data'],
    ['/srv/data//', '/srv', 'data'],
    ['/srv//data', '/srv', 'data'],
    ['/data', '/', 'data'],
    ['//data', '/', 'data'],
    ['data', '.', 'data'],
    ['./data', '.', 'data'],
    ['/srv/note\n\n', '/srv', 'note\n\n'],
    ['/srv/report.pdf ', '/srv', 'report.pdf '],
    ['/s v\n/\u3000x\u00a0', '/s v\n', '\u3000x\u00a0'],
    ['/srv/\\056\\056\\057x', '/srv', '\\056\\056\\057x'],
    ['/', '/', '/'],
    ['', '.', ''],
  ])('%j is %j and %j', (path, parent, name) => {
    expect(splitSourcePath(path)).toEqual({ parent, name });
  });

  it('the archive lies beside the source, "/" giving no double slash', () => {
    expect(archivePathFor('/srv/a b/', 't-1')).toBe('/srv/.quon-download-t-1.tar.gz');
    expect(archivePathFor('/x', 't-1')).toBe('/.quon-download-t-1.tar.gz');
    expect(archivePathFor('x', 't-1')).toBe('./.quon-download-t-1.tar.gz');
  });
});

describe('the commands in a real shell', () => {
  it('probe reports a working directory with spaces, quotes and Chinese in it', () => {
    const dir = join(scratch(), `工作 目录 'x'`);
    mkdirSync(dir);
    const out = runInShell(probeCwdCommand(TOKEN), dir);
    const reply = findReply('CWD', TOKEN, out);
    expect(reply?.encoding).toBe('hex');
    expect(decodeCwd(reply!.encoding, reply!.payload)).toBe(dir);
  });

  it('move lands a hostile file name in a new sub-folder and reports its size', () => {
    const root = scratch();
    const cwd = join(root, 'cwd');
    mkdirSync(cwd);
    const written = join(root, '.quon-upload-1-a_b_c.txt');
    writeFileSync(written, 'hello');
    const relative = "sub dir/$(touch pwned) a b'c.txt";
    const out = runInShell(moveIntoCwdCommand(TOKEN, written, relative), cwd);
    expect(findReply('MOVE', TOKEN, out)).toEqual({ status: 0, size: 5 });
    expect(readFileSync(join(cwd, relative), 'utf8')).toBe('hello');
    expect(() => readFileSync(join(cwd, 'pwned'))).toThrow();
  });

  it('move takes a name literally: backslashes, dots and blanks are not paths', () => {
    const root = scratch();
    const cwd = join(root, 'cwd');
    mkdirSync(cwd);
    writeFileSync(join(cwd, 'a'), 'mine');
    for (const [relative, data] of [
      ['drop/..\\..\\x', 'backslashes'],
      [' a', 'blank'],
    ]) {
      const written = join(root, `.quon-upload-${data}`);
      writeFileSync(written, data);
      const out = runInShell(moveIntoCwdCommand(TOKEN, written, relative!), cwd);
      expect(findReply('MOVE', TOKEN, out)?.status).toBe(0);
      expect(readFileSync(join(cwd, relative!), 'utf8')).toBe(data);
    }
    expect(readFileSync(join(cwd, 'a'), 'utf8')).toBe('mine');
    expect(readdirSync(root).sort()).toEqual(['cwd']);
  });

  it('move refuses a target that is an existing folder and keeps the temporary file', () => {
    const root = scratch();
    const cwd = join(root, 'cwd');
    mkdirSync(join(cwd, 'report.txt'), { recursive: true });
    const written = join(root, '.quon-upload-1-report.txt');
    writeFileSync(written, 'data');
    const out = runInShell(moveIntoCwdCommand(TOKEN, written, 'report.txt'), cwd);
    expect(findReply('MOVE', TOKEN, out)).toEqual({ status: 17, size: 0 });
    expect(readdirSync(join(cwd, 'report.txt'))).toEqual([]);
    expect(readFileSync(written, 'utf8')).toBe('data');
  });

  it.each([
    ['022', 0o644],
    ['027', 0o640],
    ['077', 0o600],
  ])('a moved file gets the mode of a file made under umask %s', (umask, mode) => {
    const root = scratch();
    const written = join(root, '.quon-upload-m');
    writeFileSync(written, 'x', { mode: 0o600 });
    const out = runInShell(`umask ${umask}; ${moveIntoCwdCommand(TOKEN, written, 'f.txt')}`, root);
    expect(findReply('MOVE', TOKEN, out)?.status).toBe(0);
    expect(statSync(join(root, 'f.txt')).mode & 0o777).toBe(mode);
  });

  it('move of a missing file reports its non-zero status and size 0', () => {
    const cwd = scratch();
    const out = runInShell(moveIntoCwdCommand(TOKEN, join(cwd, 'missing'), 'x.txt'), cwd);
    const reply = findReply('MOVE', TOKEN, out);
    expect(reply?.status).not.toBe(0);
    expect(reply?.size).toBe(0);
  });

  it('remote shell reports the exit status of the wrapped command', () => {
    const out = runInShell(runRemoteShellCommand(TOKEN, 'exit_with() { return 3; }; exit_with'), scratch());
    expect(findReply('SH', TOKEN, out)).toEqual({ status: 3 });
  });

  it('pack archives a folder whose path holds "__" and reports its path whole', () => {
    const root = join(scratch(), 'a__b');
    mkdirSync(join(root, 'data'), { recursive: true });
    writeFileSync(join(root, 'data', 'f.txt'), 'x');
    const out = runInShell(packRemoteSourceCommand(TOKEN, join(root, 'data'), 'nobody'), root);
    const reply = findReply('PACK', TOKEN, out);
    const archive = join(root, `.quon-download-${TOKEN}.tar.gz`);
    expect(reply).toMatchObject({ status: 0, exists: true, archivePath: archive });
    expect(reply!.size).toBeGreaterThan(0);
    expect(reply!.listing.endsWith(archive)).toBe(true);
    expect(removeReplies('PACK', out)).toBe('\n');
  });

  it.each(['-x dir', '--files-from=list'])('pack takes a source named %s as a name', (name) => {
    const root = scratch();
    mkdirSync(join(root, name));
    writeFileSync(join(root, name, 'f.txt'), 'x');
    writeFileSync(join(root, 'list'), '/etc/hostname\n');
    const out = runInShell(packRemoteSourceCommand(TOKEN, join(root, name), 'nobody'), root);
    const reply = findReply('PACK', TOKEN, out);
    expect(reply).toMatchObject({ status: 0, exists: true });
    const entries = execFileSync('tar', ['-tzf', reply!.archivePath], { encoding: 'utf8' });
    expect(entries.split('\n').filter(Boolean).sort()).toEqual([`${name}/`, `${name}/f.txt`]);
  });

  // A fake pigz stands for a server that has one; it records how it was called.
  it.each([
    ['gzip', false],
    ['pigz', true],
  ])('pack writes an owner-only archive at the fastest level (%s)', (_name, withPigz) => {
    const root = scratch();
    mkdirSync(join(root, 'data'));
    writeFileSync(join(root, 'data', 'f.txt'), 'x'.repeat(10000));
    const bin = join(root, 'bin');
    mkdirSync(bin);
    if (withPigz) {
      writeFileSync(join(bin, 'pigz'), `#!/bin/sh\necho "$@" >> '${root}/pigz.log'\nexec gzip "$@"\n`, { mode: 0o755 });
    }
    const line = `umask 022; PATH='${bin}':"$PATH"; ${packRemoteSourceCommand(TOKEN, join(root, 'data'), 'nobody')}`;
    const reply = findReply('PACK', TOKEN, runInShell(line, root));
    expect(reply).toMatchObject({ status: 0, exists: true });
    expect(statSync(reply!.archivePath).mode & 0o777).toBe(0o600);
    // The gzip header's XFL byte is 4 for the fastest compression, 0 for the default level.
    expect(readFileSync(reply!.archivePath)[8]).toBe(4);
    const log = withPigz ? readFileSync(join(root, 'pigz.log'), 'utf8') : '';
    expect(log.includes('-1')).toBe(withPigz);
  });

  // Each source stands beside (or below) the entry a shell or tar step would wrongly take for it;
  // the archive must hold the source alone, under its exact name, with its own content.
  const hostile: [string, string, 'file' | 'dir', string | null][] = [
    ['octal escapes that spell "../"', '\\056\\056\\057private', 'dir', '../private'],
    ['an escaped letter', 'a\\142', 'file', 'ab'],
    ['an escaped newline', 'x\\n', 'file', 'x\n'],
    ['a newline at the end', 'note\n', 'file', 'note'],
    ['two newlines at the end', 'note\n\n', 'dir', 'note'],
    ['a leading dash', '-rf', 'file', null],
    ['a lone dash', '-', 'file', null],
    ['quotes and backticks', `it's "q" \`x\``, 'dir', null],
    ['a command substitution', '$(touch pwned)', 'file', null],
    ['a glob', '*', 'file', 'other'],
    ['blanks at both ends', ' both ', 'file', 'both'],
    ['a tab and a CR at the end', 'tab\t\r', 'file', 'tab'],
    ['non-ASCII blanks', '\u3000wide\u00a0\u2028', 'dir', 'wide'],
  ];
  describe.each(['bash', 'dash'] as const)('pack in %s', (shell) => {
    it.each(hostile)('takes a name with %s exactly', (_what, name, kind, decoy) => {
      const root = scratch();
      const parent = join(root, 'p');
      mkdirSync(parent);
      const place = (at: string, what: string) => {
        if (kind === 'dir') {
          mkdirSync(at);
          writeFileSync(join(at, 'f'), what);
        } else writeFileSync(at, what);
      };
      place(join(parent, name), 'source');
      if (decoy) place(join(parent, decoy), 'decoy');
      const out = runInShell(packRemoteSourceCommand(TOKEN, join(parent, name), 'nobody'), root, shell);
      const reply = findReply('PACK', TOKEN, out);
      const archive = join(parent, `.quon-download-${TOKEN}.tar.gz`);
      expect(reply).toMatchObject({ status: 0, exists: true, archivePath: archive });
      const got = join(root, 'got');
      mkdirSync(got);
      execFileSync('tar', ['-xzf', archive, '-C', got]);
      expect(readdirSync(got)).toEqual([name]);
      const content = readFileSync(kind === 'dir' ? join(got, name, 'f') : join(got, name), 'utf8');
      expect(content).toBe('source');
      const beside = [name, `.quon-download-${TOKEN}.tar.gz`, ...(decoy && !decoy.includes('/') ? [decoy] : [])];
      expect(readdirSync(parent).sort()).toEqual(beside.sort());
      expect(readdirSync(root)).not.toContain('pwned');
    });
  });

  it.each(['bash', 'dash'] as const)(
    'pack in %s writes beside a source whose folder ends in a newline and holds an escape',
    (shell) => {
      const root = scratch();
      const parent = join(root, 'p\\056\n');
      mkdirSync(join(parent, 'data'), { recursive: true });
      writeFileSync(join(parent, 'data', 'f'), 'source');
      mkdirSync(join(root, 'p.'));
      const out = runInShell(packRemoteSourceCommand(TOKEN, join(parent, 'data'), 'nobody'), root, shell);
      const reply = findReply('PACK', TOKEN, out);
      expect(reply).toMatchObject({ status: 0, exists: true, archivePath: archivePathFor(join(parent, 'data'), TOKEN) });
      expect(readdirSync(parent).sort()).toEqual([`.quon-download-${TOKEN}.tar.gz`, 'data']);
      expect(readdirSync(join(root, 'p.'))).toEqual([]);
    },
  );

  it('pack of a missing source reports status 11 and no archive', () => {
    const root = scratch();
    const out = runInShell(packRemoteSourceCommand(TOKEN, join(root, 'nope'), 'nobody'), root);
    expect(findReply('PACK', TOKEN, out)).toEqual({
      status: 11,
      exists: false,
      size: 0,
      archivePath: join(root, `.quon-download-${TOKEN}.tar.gz`),
      listing: '-',
    });
  });
});

describe('replies', () => {
  it.each([
    ['hex of /home/a and a line feed', 'hex', '2f686f6d652f610a', '/home/a'],
    ['hex with spaces and an odd digit count', 'hex', ' f 68 6f', 'ho'],
    ['empty hex', 'hex', '', '.'],
    ['b64', 'b64', btoa('/srv/x\n'), '/srv/x'],
    ['base64 with a line break inside', 'base64', 'L3Nydi\n95', '/srv/y'],
    ['Chinese directory', 'hex', Buffer.from('/home/文件').toString('hex'), '/home/文件'],
    ['escape sequences and controls removed', 'hex', Buffer.from('\x1b]0;title\x07/a\x1b[1;31m/b\t').toString('hex'), '/a/b'],
    ['blanks that end a folder name kept', 'hex', Buffer.from('/srv/dir \u3000\n').toString('hex'), '/srv/dir \u3000'],
  ])('CWD payload: %s', (_name, encoding, payload, dir) => {
    expect(decodeCwd(encoding, payload)).toBe(dir);
  });

  it('CWD payload that is not UTF-8 cannot be decoded', () => {
    expect(() => decodeCwd('hex', 'ff fe')).toThrow();
  });

  it('MOVE with an empty size field reads size 0', () => {
    expect(findReply('MOVE', TOKEN, `__QUON_MOVE__${TOKEN}__0____\r\n`)).toEqual({ status: 0, size: 0 });
  });

  it('a reply with another token is not the request’s, but is still removed', () => {
    const other = `__QUON_SH__aaaa-bbbb__0__`;
    expect(findReply('SH', TOKEN, other)).toBeNull();
    expect(removeReplies('SH', `x${other}\r\ny`)).toBe('x\r\ny');
  });

  it.each([
    ['empty and "." parts dropped', 'a//./b/c.txt', 'a/b/c.txt', false],
    ['a backslash is part of a POSIX name', 'drop/..\\..\\x', 'drop/..\\..\\x', false],
    ['blanks are part of a name', ' a /b ', ' a /b ', false],
    ['a ".." part climbs out', 'drop/../../x', 'drop/../../x', true],
    ['a leading ".." part climbs out', '../x', '../x', true],
    ['"..." is a name', '.../x', '.../x', false],
    ['nothing left', '/./', '', false],
  ])('relative path: %s', (_name, raw, normalised, climbs) => {
    expect(normalizeRelativePath(raw)).toBe(normalised);
    expect(climbsOut(normalised)).toBe(climbs);
  });
});
