import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  decodeCwd,
  findReply,
  moveIntoCwdCommand,
  normalizeRelativePath,
  packRemoteSourceCommand,
  probeCwdCommand,
  removeReplies,
  runRemoteShellCommand,
} from './markerCommands';

const TOKEN = '0f8e7d6c-5b4a-4321-8765-43210fedcba9';

/** Runs a command line in a real shell, as the remote shell would run it after Enter. */
function runInShell(line: string, cwd: string): string {
  expect(line.endsWith('\r')).toBe(true);
  return execFileSync('bash', ['--norc', '-c', line.slice(0, -1)], {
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
      `__quon_dst='./sub/a b'"'"'c.txt'; __quon_sz=0; if mkdir -p -- './sub'; then mv -f -- '/tmp/.quon-upload-x-a_b_c.txt' "$__quon_dst"; __quon_rc=$?; else __quon_rc=$?; fi; if [ "$__quon_rc" -eq 0 ] && [ -f "$__quon_dst" ]; then __quon_sz=$(LC_ALL=C wc -c < "$__quon_dst" 2>/dev/null | tr -d ' \\r\\n'); fi; printf '__QUON_MOVE__%s__%s__%s__\\n' '${TOKEN}' "$__quon_rc" "\${__quon_sz:-0}"; unset __quon_dst __quon_rc __quon_sz\r`,
    );
    expect(moveIntoCwdCommand(TOKEN, '/tmp/f', 'f.txt')).toContain(
      `__quon_sz=0; if true; then mv -f -- '/tmp/f' "$__quon_dst";`,
    );
  });

  it('remote shell wrapper', () => {
    expect(runRemoteShellCommand(TOKEN, "rm -f -- '/srv/a'")).toBe(
      `__quon_rc=0; { rm -f -- '/srv/a' ; __quon_rc=$?; } 2>/dev/null; printf '__QUON_SH__%s__%s__\\n' '${TOKEN}' "$__quon_rc"\r`,
    );
  });

  it('pack: the second tr holds a raw space, line feed and carriage return', () => {
    const line = packRemoteSourceCommand(TOKEN, '/srv/data', 'alice');
    expect(line.startsWith(`__quon_src='/srv/data'; __quon_parent=$(dirname -- "$__quon_src");`)).toBe(true);
    expect(line).toContain(`__quon_out="$__quon_parent/.quon-download-${TOKEN}.tar.gz";`);
    expect(line).toContain(`chown 'alice' "$__quon_out"`);
    expect(line).toContain(`| tr -d ' \n\r'); [ -z "$__quon_size" ] && __quon_size=0; fi;`);
    expect(line).toContain(
      `printf '__QUON_PACK__%s__%s__%s__%s__%s__%s__\\n' '${TOKEN}' "$__quon_code" "$__quon_exist" "$__quon_size" "$__quon_out" "$__quon_stat"; unset __quon_src __quon_out __quon_parent __quon_name __quon_code __quon_exist __quon_size __quon_stat\r`,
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

  it('normalises relative paths', () => {
    expect(normalizeRelativePath(' a \\\\ ./b//c.txt ')).toBe('a/b/c.txt');
    expect(normalizeRelativePath('../x')).toBe('../x');
    expect(normalizeRelativePath('/./')).toBe('');
  });
});
