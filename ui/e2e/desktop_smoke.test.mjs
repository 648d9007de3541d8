// The desktop window under Xvfb: it starts, its page makes its first call through the web view's
// message handler, and the process ends cleanly when the window is closed or on SIGTERM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { startDesktop, startXvfb, tempDir, withTimeout } from './support.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const haveXvfb = spawnSync('sh', ['-c', 'command -v Xvfb']).status === 0;
let x;
before(async () => {
  if (haveXvfb) x = await startXvfb();
});
after(async () => {
  await x?.stop();
});

test('closing the window ends the process cleanly', { skip: !haveXvfb && 'Xvfb is not installed' }, async () => {
  const home = tempDir();
  try {
    const app = startDesktop(x.display, home.path);
    const [, command] = await app.firstCall;
    assert.ok(command.length > 0);
    const closer = spawnSync('/usr/bin/python3', [join(ROOT, 'tests/e2e_close_window.py'), 'Quon SSH'], {
      env: { ...process.env, DISPLAY: x.display },
    });
    assert.equal(closer.status, 0, 'the window "Quon SSH" was found');
    const { code, signal } = await withTimeout(app.exited, 15000, 'exit after close');
    assert.equal(signal, null);
    assert.equal(code, 0);
  } finally {
    home.remove();
  }
});

test('SIGTERM ends the desktop process cleanly', { skip: !haveXvfb && 'Xvfb is not installed' }, async () => {
  const home = tempDir();
  try {
    const app = startDesktop(x.display, home.path);
    await app.firstCall;
    app.proc.kill('SIGTERM');
    const { code, signal } = await withTimeout(app.exited, 15000, 'exit after SIGTERM');
    assert.equal(signal, null);
    assert.equal(code, 0);
  } finally {
    home.remove();
  }
});
