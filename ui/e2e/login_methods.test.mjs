// The server form's login methods against the real backend, in Debian's Chromium: a key file is
// checked before the server is saved (missing, not a key, a real encrypted key), an unknown
// ~/.ssh/config alias is refused by name, and an edit opens with the key and its kept passphrase.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-login-methods-');

// Why the test cannot run here, or false.
async function unable() {
  const answer = await ws.page.evaluate(() =>
    window.__quonInvoke('check_login_method', { authMethod: 'password' }).then(
      () => '',
      (e) => String(e?.message ?? e).split('\n')[0],
    ),
  );
  return /not found/.test(answer) ? `the backend cannot check logins: ${answer}` : false;
}

async function chooseMethod(form, value) {
  await form.getByTestId('form-auth-method').click();
  const option = ws.page.getByTestId(`form-auth-method-${value}`);
  await option.click();
  await option.waitFor({ state: 'hidden' });
}

async function submitRefused(form, text) {
  await form.getByTestId('form-submit').click();
  const error = form.locator('.el-form-item__error', { hasText: text });
  await error.waitFor({ timeout: 10000 });
  assert.equal(await form.isVisible(), true);
}

test('a key file is checked before saving; an unknown alias is refused by its name', async (t) => {
  const why = await unable();
  if (why) return t.skip(why);
  const { page, dir } = ws;
  const key = join(dir.path, 'id_ed25519');
  spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', 'key-phrase', '-f', key]);
  const notKey = join(dir.path, 'notes.txt');
  writeFileSync(notKey, 'just some notes\n');

  await page.getByTestId('empty-add').click();
  const form = page.getByTestId('server-form');
  await form.waitFor({ state: 'visible' });
  await form.getByTestId('form-name').fill('by-key');
  await form.getByTestId('form-host').fill('127.0.0.1');
  await form.getByTestId('form-username').fill('someone');
  await chooseMethod(form, 'key');

  await form.getByTestId('form-key-path').fill(join(dir.path, 'missing'));
  await submitRefused(form, '私钥文件不存在或无法读取');
  await form.getByTestId('form-key-path').fill(notKey);
  await submitRefused(form, '不是可用的私钥文件');

  await chooseMethod(form, 'config');
  const alias = `quon-no-such-alias-${process.pid}`;
  await form.getByTestId('form-host').fill(alias);
  await submitRefused(form, `~/.ssh/config 中没有名为 ${alias} 的主机`);

  await chooseMethod(form, 'key');
  await form.getByTestId('form-host').fill('127.0.0.1');
  await form.getByTestId('form-key-path').fill(key);
  await form.getByTestId('form-passphrase').fill('key-phrase');
  await form.getByTestId('form-submit').click();
  await form.waitFor({ state: 'hidden', timeout: 10000 });
  const card = page.getByTestId('server-card').filter({ hasText: 'by-key' });
  await card.waitFor();
  assert.equal(await card.locator('.card-sub').innerText(), 'someone@127.0.0.1:22');

  // The stored record names the key by its path, its passphrase sealed like a password.
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quonSsh:servers:v1') ?? '[]'));
  assert.equal(stored.length, 1);
  assert.equal(stored[0].authMethod, 'key');
  assert.equal(stored[0].keyPath, key);
  assert.equal(stored[0].passwordEnc, '');
  assert.ok(stored[0].passphraseEnc && !JSON.stringify(stored).includes('key-phrase'));

  // An edit opens on the key with the passphrase kept.
  await card.hover();
  await card.getByTestId('server-card-edit').click();
  await form.waitFor({ state: 'visible' });
  await waitFor(async () => (await form.getByTestId('form-key-path').inputValue()) === key, 10000, 'the key path');
  assert.equal(await form.getByTestId('form-passphrase-hint').isVisible(), true);
  await form.screenshot({ path: join(ws.shots, 'server-form-key-edit.png'), animations: 'disabled' });
  await form.getByTestId('form-cancel').click();
});
