// Connecting as a new user would, in Debian's Chromium against browser mode: a server whose port
// is closed is never shown as connected, and the tab gives up after the bounded reconnects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-login-');

// A port on 127.0.0.1 that nothing listens on (asked from the kernel, then let go).
function closedPort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

test('a closed port: six reconnects after 2 to 12 s, then error, never "connected"', async () => {
  const { page, dir } = ws;
  // The page's own calls and the events it hears, with the time each passed the wire.
  const sent = [];
  const heard = [];
  const remoteSessions = [];
  page.on('websocket', (sock) => {
    sock.on('framesent', (f) => {
      const m = JSON.parse(f.payload);
      if (m.cmd === 'ssh_connect') sent.push({ at: Date.now(), m });
    });
    sock.on('framereceived', (f) => {
      // Terminal output comes as binary frames; only the JSON ones matter here.
      if (typeof f.payload !== 'string') return;
      const m = JSON.parse(f.payload);
      if (m.event === 'ssh-status') heard.push({ at: Date.now(), ...m.payload });
      if (m.ok && sent.some((s) => s.m.id === m.id)) remoteSessions.push(m.result.sessionId);
    });
  });
  // The page's socket was opened before the listener: load it again so its calls are seen.
  await page.reload();
  await page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });

  const port = await closedPort();
  await page.getByTestId('empty-add').click();
  const form = page.getByTestId('server-form');
  await form.getByTestId('form-name').fill('closed');
  await form.getByTestId('form-host').fill('127.0.0.1');
  const portInput = form.locator('.el-input-number input');
  await portInput.fill(String(port));
  await portInput.blur();
  await form.getByTestId('form-username').fill('nobody');
  await form.getByTestId('form-password').fill('pw');
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden' });
  await page.getByTestId('server-card').filter({ hasText: 'closed' }).dblclick();

  const tab = page.locator('[data-testid="tab"]').filter({ hasText: 'closed' });
  // 2 + 4 + 6 + 8 + 10 + 12 s of back-off, plus seven refusals.
  await waitFor(
    async () => (await tab.getAttribute('data-status')) === 'error' && sent.length >= 7,
    90000,
    'the tab giving up',
  );
  // Nothing more is tried once it has given up.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(sent.length, 7, 'one connect and six reconnects');
  assert.equal(await tab.getAttribute('data-status'), 'error');

  // The sessions the connect calls made, in order (the hidden local terminal has its own).
  const sessions = remoteSessions;
  assert.equal(sessions.length, 7);
  assert.ok(
    !heard.some((e) => sessions.includes(e.sessionId) && e.status === 'connected'),
    'a refused connection reported as connected',
  );
  for (const sid of sessions) {
    const st = heard.filter((e) => e.sessionId === sid).map((e) => e.status);
    assert.deepEqual(st, ['connecting', 'error', 'disconnected'], `statuses of ${sid}`);
  }
  // Each reconnect waits its back-off from the failure it follows.
  const delays = [2000, 4000, 6000, 8000, 10000, 12000];
  for (let i = 0; i < 6; i++) {
    const failed = heard.find((e) => e.sessionId === sessions[i] && e.status === 'error').at;
    const waited = sent[i + 1].at - failed;
    assert.ok(waited >= delays[i] - 100, `reconnect ${i + 1} after ${waited} ms, wanted ${delays[i]}`);
    assert.ok(waited <= delays[i] + 3000, `reconnect ${i + 1} after ${waited} ms, wanted ${delays[i]}`);
  }

  const tabId = await tab.getAttribute('data-tab-id');
  const text = await page.locator(`[data-testid="terminal-${tabId}"] .xterm-rows`).innerText();
  assert.match(text, /Connection refused/);
  assert.ok(!text.includes('Connection established'), text);
  await page.screenshot({ path: join(dir.path, 'closed-port.png') });
  if (process.env.QUON_E2E_SHOTS) await page.screenshot({ path: join(process.env.QUON_E2E_SHOTS, 'closed-port.png') });
});
