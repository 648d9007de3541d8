// Browser mode in a real Chromium: the backend serves the page, the page's call layer reaches the
// commands over the WebSocket, and backend records show up in the debug drawer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend, launchBrowser, tempDir, waitFor } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the served page round-trips the start-up intent through its call layer', async () => {
  const dir = tempDir('quon-start-');
  const backend = await startBackend({ args: ['--open-local-dir', dir.path] });
  try {
    const page = await browser.newPage();
    await page.goto(backend.url);
    assert.equal(await page.title(), 'Quon ssh');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    // The page consumed the intent at start and logged it.
    await page.locator('[data-status="ready"]').waitFor({ timeout: 15000 });
    const results = await page.evaluate(async () => [
      await window.__quonInvoke('get_startup_intent'),
      await window.__quonInvoke('consume_startup_intent'),
      await window.__quonInvoke('nonexistent_command').catch((e) => String(e.message ?? e)),
    ]);
    assert.deepEqual(results[0], { localDir: null });
    assert.deepEqual(results[1], { localDir: null });
    assert.match(results[2], /nonexistent_command/);
    // A backend "app-debug" record reaches the drawer: a local terminal's resize makes one.
    const sid = await page.evaluate(async () => {
      const { sessionId } = await window.__quonInvoke('local_terminal_open', {});
      await window.__quonInvoke('local_terminal_resize', { sessionId, cols: 90, rows: 20 });
      return sessionId;
    });
    await page.getByTestId('main-menu-trigger').first().click();
    await page.getByTestId('open-debug-drawer').click();
    const drawer = page.getByTestId('debug-drawer');
    await drawer.getByText(`consume startup local dir: ${dir.path}`).waitFor({ timeout: 5000 });
    // The page's own local terminal resizes too; this row is the one of the session made here.
    const row = drawer
      .locator('.debug-log-row', { hasText: 'local.resize' })
      .filter({ hasText: sid })
      .filter({ visible: true });
    await row.first().waitFor({ timeout: 5000 });
    assert.match(await row.first().innerText(), new RegExp(sid));
    await page.evaluate((sessionId) => window.__quonInvoke('local_terminal_close', { sessionId }), sid);
    // The tab keeps the token (not the address bar): an address without it talks to the
    // backend again.
    await page.goto(backend.origin + '/');
    await page.locator('[data-status="ready"]').waitFor({ timeout: 15000 });
    const again = await page.evaluate(() => window.__quonInvoke('get_startup_intent'));
    assert.deepEqual(again, { localDir: null });
  } finally {
    await backend.stop();
    dir.remove();
  }
});
