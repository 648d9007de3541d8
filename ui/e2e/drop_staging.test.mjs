// Browser mode cannot see the paths of dropped files: the page stages their bytes with the
// backend on its own origin (cookie-authenticated), then uploads them by path as in the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { startBackend, launchBrowser } from './support.mjs';

let browser;
let backend;
before(async () => {
  browser = await launchBrowser();
  backend = await startBackend();
});
after(async () => {
  await browser?.close();
  await backend?.stop();
});

test('dropped files are staged owner-only on the page origin, expanded, then removed', async () => {
  const page = await browser.newPage();
  await page.goto(backend.url);
  await page.locator('[data-status="ready"]').waitFor({ timeout: 15000 });
  const result = await page.evaluate(async () => {
    const post = (path, text) =>
      fetch(`/stage?batch=e2e-1&path=${encodeURIComponent(path)}`, { method: 'POST', body: new Blob([text]) });
    const a = await (await post("site/a b'c.txt", 'alpha')).json();
    await post('site/sub/deep.txt', 'beta');
    const sources = await window.__quonInvoke('expand_upload_sources', { paths: [`${a.root}/site`] });
    const escape = await post('../escape.txt', 'no');
    return { root: a.root, sources, escapeStatus: escape.status };
  });
  assert.deepEqual(
    result.sources.map((s) => s.relativePath),
    ["site/a b'c.txt", 'site/sub/deep.txt'],
  );
  assert.equal(readFileSync(`${result.root}/site/a b'c.txt`, 'utf8'), 'alpha');
  assert.equal(statSync(`${result.root}/site/a b'c.txt`).mode & 0o777, 0o600);
  assert.equal(statSync(result.root).mode & 0o777, 0o700);
  assert.equal(result.escapeStatus, 400);

  // Another origin's page (or a script without the token) cannot stage anything.
  const refused = await new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port: backend.port, method: 'POST', path: '/stage?batch=x&path=y', headers: { Host: `127.0.0.1:${backend.port}` } },
      (res) => resolve(res.statusCode),
    );
    req.end('data');
  });
  assert.equal(refused, 401);

  await page.evaluate(() => fetch('/stage?batch=e2e-1', { method: 'DELETE' }));
  assert.equal(existsSync(result.root), false);
});
