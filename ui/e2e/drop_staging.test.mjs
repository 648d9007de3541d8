// Browser mode cannot see the paths of dropped files: the page stages their bytes with the
// backend on its own origin (with its request key), then uploads them by path as in the window.
// Staging lives on disk under the data folder, owner-only, and is cleaned at exit and at start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { startBackend, launchBrowser, tempDir } from './support.mjs';

let browser;
let backend;
let home;
let staging;
before(async () => {
  browser = await launchBrowser();
  home = tempDir('quon-stage-');
  staging = join(home.path, 'data', 'vesk-ssh', 'staging');
  // What a launch that did not end cleanly left behind.
  mkdirSync(join(staging, 'launch-gone', 'batch'), { recursive: true });
  writeFileSync(join(staging, 'launch-gone', 'batch', 'file'), 'left');
  backend = await startBackend({ home });
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  home?.remove();
});

test('dropped files are staged owner-only under the data folder, expanded, then removed', async () => {
  assert.equal(existsSync(join(staging, 'launch-gone')), false, 'stale staging removed at start');
  const page = await browser.newPage();
  await page.goto(backend.url);
  await page.locator('[data-status="ready"]').waitFor({ timeout: 15000 });
  const key = createHmac('sha256', backend.token).update('quon-ssh request key').digest('hex');
  const result = await page.evaluate(async (key) => {
    const post = (path, text, headers = { 'X-Quon-Token': key }) =>
      fetch(`/stage?batch=e2e-1&path=${encodeURIComponent(path)}`, { method: 'POST', body: new Blob([text]), headers });
    const a = await (await post("site/a b'c.txt", 'alpha')).json();
    await post('site/sub/deep.txt', 'beta');
    const sources = await window.__quonInvoke('expand_upload_sources', { paths: [`${a.root}/site`] });
    const escape = await post('../escape.txt', 'no');
    // The page's own origin without the key is refused too: the key is what counts.
    const bare = await post('bare.txt', 'no', {});
    return { root: a.root, sources, escapeStatus: escape.status, bareStatus: bare.status };
  }, key);
  assert.deepEqual(
    result.sources.map((s) => s.relativePath),
    ["site/a b'c.txt", 'site/sub/deep.txt'],
  );
  assert.equal(join(result.root, '..', '..'), staging);
  assert.equal(readFileSync(`${result.root}/site/a b'c.txt`, 'utf8'), 'alpha');
  assert.equal(statSync(`${result.root}/site/a b'c.txt`).mode & 0o777, 0o600);
  assert.equal(statSync(join(result.root, '..')).mode & 0o777, 0o700);
  assert.equal(statSync(staging).mode & 0o777, 0o700);
  assert.equal(result.escapeStatus, 400);
  assert.equal(result.bareStatus, 401);

  // A script without the token cannot stage anything.
  const refused = await new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port: backend.port, method: 'POST', path: '/stage?batch=x&path=y', headers: { Host: `127.0.0.1:${backend.port}` } },
      (res) => resolve(res.statusCode),
    );
    req.end('data');
  });
  assert.equal(refused, 401);

  await page.evaluate((key) => fetch('/stage?batch=e2e-1', { method: 'DELETE', headers: { 'X-Quon-Token': key } }), key);
  assert.equal(existsSync(result.root), false);

  // At exit the launch's own folder goes too.
  await page.evaluate(async (key) => {
    await fetch('/stage?batch=e2e-2&path=f.txt', { method: 'POST', body: new Blob(['x']), headers: { 'X-Quon-Token': key } });
  }, key);
  assert.equal(readdirSync(staging).length, 1);
  await backend.stop();
  assert.deepEqual(readdirSync(staging), []);
});
