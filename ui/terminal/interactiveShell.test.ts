// The command lines typed into a real interactive shell on a pseudo-terminal, with line editing,
// echo and continuation prompts, as the user's remote shell receives them.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { findReply, moveIntoCwdCommand, packRemoteSourceCommand, probeCwdCommand } from './markerCommands';

// Starts bash on a pty in `cwd`, types `line`, reads until a marker reply or 10 s, then exits.
const TYPE_INTO_PTY = `
import os, pty, re, select, sys, time
line, cwd = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(cwd)
    os.environ.update({'PS1': '$ ', 'PS2': '> ', 'TERM': 'xterm', 'INPUTRC': '/dev/null'})
    os.execvp('bash', ['bash', '--norc', '--noprofile', '-i'])
out = b''
def pump(until, limit):
    global out
    end = time.time() + limit
    while time.time() < end and not re.search(until, out):
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                out += os.read(fd, 65536)
            except OSError:
                break
pump(rb'\\$ $', 5)
os.write(fd, line.encode())
pump(rb'__QUON_[A-Z]+__[0-9a-f-]{36}__.*\\n', 10)
os.write(fd, b'exit\\r')
pump(rb'exit', 2)
os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
`;

// Starts bash on a pty in `cwd`, types `line`, and hangs the terminal up (as sshd does when the
// connection goes) once the file `watch` exists; then waits up to 20 s for `watch` to go, and
// prints whether it is still there.
const HANG_UP_PTY = `
import os, pty, select, sys, time
line, cwd, watch = sys.argv[1], sys.argv[2], sys.argv[3]
pid, fd = pty.fork()
if pid == 0:
    os.chdir(cwd)
    os.environ.update({'PS1': '$ ', 'PS2': '> ', 'TERM': 'xterm', 'INPUTRC': '/dev/null'})
    os.execvp('bash', ['bash', '--norc', '--noprofile', '-i'])
def drain():
    while select.select([fd], [], [], 0)[0]:
        try:
            os.read(fd, 65536)
        except OSError:
            return
os.write(fd, line.encode())
end = time.time() + 20
while time.time() < end and not os.path.exists(watch):
    drain()
    time.sleep(0.01)
print('started' if os.path.exists(watch) else 'never started')
os.close(fd)
os.waitpid(pid, 0)
end = time.time() + 20
while time.time() < end and os.path.exists(watch):
    time.sleep(0.05)
print('left' if os.path.exists(watch) else 'removed')
`;

const TOKEN = '9a8b7c6d-0000-4111-8222-123456789abc';
const dirs: string[] = [];
afterAll(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function scratch(): string {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'quon-pty-')));
  dirs.push(dir);
  return dir;
}

function typeIntoShell(line: string, cwd: string): string {
  return execFileSync('python3', ['-c', TYPE_INTO_PTY, line, cwd], { encoding: 'utf8', timeout: 20000 });
}

// Each case waits for a real shell synchronously; the scripts bound their own waits, and the
// default 5 s would count a slow start of bash on a busy machine as a failure.
describe('typed into an interactive shell', { timeout: 90000 }, () => {
  it('the probe reports the directory', () => {
    const cwd = join(scratch(), 'a b');
    mkdirSync(cwd);
    const reply = findReply('CWD', TOKEN, typeIntoShell(probeCwdCommand(TOKEN), cwd));
    expect(reply?.encoding).toBe('hex');
    expect(Buffer.from(reply!.payload, 'hex').toString()).toBe(`${cwd}\n`);
  });

  it('a file name with line-editing keys in it cannot rewrite the typed command', () => {
    const root = scratch();
    const cwd = join(root, 'cwd');
    mkdirSync(cwd);
    const written = join(root, '.quon-upload-1-x');
    writeFileSync(written, 'data');
    // Ctrl+U would erase the line typed so far, Enter would run what follows, Tab completes.
    const name = 'x\x15touch pwned\r\tend';
    const out = typeIntoShell(moveIntoCwdCommand(TOKEN, written, name), cwd);
    expect(findReply('MOVE', TOKEN, out)).toEqual({ status: 0, size: 4 });
    expect(readdirSync(cwd)).toEqual([name]);
  });

  it('the pack line with its raw line breaks completes after continuation prompts', () => {
    const root = scratch();
    mkdirSync(join(root, 'src'));
    writeFileSync(join(root, 'src', 'f'), 'x');
    const out = typeIntoShell(packRemoteSourceCommand(TOKEN, join(root, 'src'), 'nobody'), root);
    const reply = findReply('PACK', TOKEN, out);
    expect(reply).toMatchObject({ status: 0, exists: true });
    expect(reply!.size).toBeGreaterThan(0);
    expect(existsSync(reply!.archivePath)).toBe(true);
  });

  it('a pack cut short by a hang-up leaves no part of its archive beside the source', () => {
    const root = scratch();
    mkdirSync(join(root, 'src'));
    // Gigabytes to read and compress, yet nothing on the disk: tar is surely still at work when
    // the terminal hangs up.
    execFileSync('truncate', ['-s', '8G', join(root, 'src', 'sparse.bin')]);
    const archive = join(root, `.quon-download-${TOKEN}.tar.gz`);
    const out = execFileSync(
      'python3',
      ['-c', HANG_UP_PTY, packRemoteSourceCommand(TOKEN, join(root, 'src'), 'nobody'), root, archive],
      { encoding: 'utf8', timeout: 60000 },
    );
    expect(out.split('\n').filter(Boolean)).toEqual(['started', 'removed']);
  });
});
