// The server form, the host-key dialog and the ~/.ssh/config import in a real Chromium, against a
// fake backend: what a person sees and what reaches the backend. Skipped where Debian's Chromium
// is not installed. With QUON_SHOTS set to a folder, each scene is also saved there as a picture.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Locator, type Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

const CHROMIUM = '/usr/bin/chromium';
const UI_ROOT = fileURLToPath(new URL('..', import.meta.url));
const SHOTS = process.env.QUON_SHOTS;

let server: ViteDevServer;
let browser: Browser;
let page: Page;

/** The first load has Vite compile Element Plus: waits are for states, with a long deadline. */
async function until<T>(read: () => Promise<T>, ok: (v: T) => boolean, what: string): Promise<T> {
  for (const end = Date.now() + 20000; Date.now() < end; ) {
    const v = await read();
    if (ok(v)) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(await read())}`);
}

const calls = (cmd: string) =>
  page.evaluate((c) => window.dialogs.backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const answer = (cmd: string, value: unknown) =>
  page.evaluate(([c, v]) => void (window.dialogs.answers[c as string] = v), [cmd, value] as const);

async function shot(name: string, target: Locator): Promise<void> {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await target.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
}

/** A dialog's box must hold all its text and buttons: nothing wider than the dialog itself. */
async function overflowing(dialog: Locator): Promise<string[]> {
  return dialog.evaluate((box) => {
    const outer = box.getBoundingClientRect();
    return [...box.querySelectorAll('*')]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.right > outer.right + 1 || r.left < outer.left - 1);
      })
      .map((el) => `${el.tagName}.${el.className}: ${(el.textContent ?? '').trim().slice(0, 40)}`);
  });
}

async function chooseOption(select: Locator, testId: string): Promise<void> {
  await select.click();
  const option = page.getByTestId(testId);
  await option.waitFor({ state: 'visible' });
  await option.click();
  await option.waitFor({ state: 'hidden' });
}

const labels = (form: Locator) =>
  form.locator('.el-form-item__label').evaluateAll((els) => els.map((e) => (e.textContent ?? '').trim()));

describe.skipIf(!existsSync(CHROMIUM))('server dialogs in Chromium', { timeout: 60000 }, () => {
  beforeAll(async () => {
    server = await createServer({
      root: UI_ROOT,
      configFile: `${UI_ROOT}/vite.config.ts`,
      logLevel: 'error',
      server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
    });
    await server.listen();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    });
  }, 60000);

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  beforeEach(async () => {
    page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
    const address = server.httpServer!.address() as { port: number };
    await page.goto(`http://127.0.0.1:${address.port}/dialogs/harness/index.html`);
    await page.waitForFunction(() => !!window.dialogs);
  }, 60000);

  afterEach(async () => {
    await page?.close();
  });

  it('shows the fields of each login method, and only those', async () => {
    await page.evaluate(() => window.dialogs.form({ title: '新增服务器', mode: 'add' }));
    const form = page.getByTestId('server-form');
    await form.waitFor({ state: 'visible' });
    const method = form.getByTestId('form-auth-method');
    const cases = [
      ['password', ['备注名称', '登录方式', 'IP地址', '端口', '登录账号', '登录密码', '跳板机']],
      ['key', ['备注名称', '登录方式', 'IP地址', '端口', '登录账号', '私钥文件', '私钥口令', '跳板机']],
      ['agent', ['备注名称', '登录方式', 'IP地址', '端口', '登录账号', '跳板机']],
      ['config', ['备注名称', '登录方式', '主机别名', '跳板机']],
    ] as const;
    for (const [value, expected] of cases) {
      await chooseOption(method, `form-auth-method-${value}`);
      await until(() => labels(form), (l) => JSON.stringify(l) === JSON.stringify(expected), `${value} fields`);
      expect(await overflowing(form)).toEqual([]);
      await shot(`server-form-${value}`, form);
    }
    await chooseOption(form.getByTestId('form-jump'), 'form-jump-alias-choice');
    await form.getByTestId('form-jump-alias').waitFor({ state: 'visible' });
    await shot('server-form-config-jump-alias', form);
  });

  it('a key server is checked by the backend before it is saved; a refusal shows on the key file', async () => {
    await page.evaluate(() => window.dialogs.form({ title: '新增服务器', mode: 'add' }));
    const form = page.getByTestId('server-form');
    await form.getByTestId('form-name').fill('db');
    await form.getByTestId('form-host').fill('127.0.0.1');
    await form.getByTestId('form-username').fill('dba');
    await chooseOption(form.getByTestId('form-auth-method'), 'form-auth-method-key');

    await answer('pick_key_file', { path: '/home/me/.ssh/id_ed25519' });
    await form.getByTestId('form-pick-key').click();
    await until(() => form.getByTestId('form-key-path').inputValue(), (v) => v !== '', 'the picked path');
    expect(await form.getByTestId('form-key-path').inputValue()).toBe('/home/me/.ssh/id_ed25519');
    await form.getByTestId('form-passphrase').fill('kp');

    await answer('check_login_method', { error: '私钥文件不存在或无法读取' });
    await form.getByTestId('form-submit').click();
    const error = form.locator('.el-form-item__error');
    await until(() => error.allInnerTexts(), (t) => t.length > 0, 'the refusal');
    expect(await error.allInnerTexts()).toEqual(['私钥文件不存在或无法读取']);
    expect(await page.evaluate(() => window.dialogs.submits.length)).toBe(0);
    await shot('server-form-key-refused', form);

    await answer('check_login_method', null);
    await form.getByTestId('form-submit').click();
    await until(() => page.evaluate(() => window.dialogs.submits.length), (n) => n === 1, 'the submit');
    expect(await calls('check_login_method')).toEqual([
      { authMethod: 'key', keyPath: '/home/me/.ssh/id_ed25519' },
      { authMethod: 'key', keyPath: '/home/me/.ssh/id_ed25519' },
    ]);
    expect((await page.evaluate(() => window.dialogs.submits))[0]).toMatchObject({
      name: 'db', host: '127.0.0.1', username: 'dba', authMethod: 'key',
      keyPath: '/home/me/.ssh/id_ed25519', passphrase: 'kp', password: '', jumpServerId: '', jumpAlias: '',
    });
    expect(await page.evaluate(() => window.dialogs.isOpen())).toBe(false);
  });

  it('without a file dialog the key path is typed, and the form says so', async () => {
    await page.evaluate(() => window.dialogs.form({ title: '新增服务器', mode: 'add' }));
    const form = page.getByTestId('server-form');
    await chooseOption(form.getByTestId('form-auth-method'), 'form-auth-method-key');
    await answer('pick_key_file', { error: '无法打开文件对话框：没有图形显示，也没有 --dialog-answers 应答文件' });
    await form.getByTestId('form-pick-key').click();
    const error = form.locator('.el-form-item__error');
    await until(() => error.allInnerTexts(), (t) => t.length > 0, 'the hint');
    expect(await error.allInnerTexts()).toEqual(['无法打开文件选择框，请直接输入私钥文件的路径']);
    await until(
      () => page.evaluate(() => document.activeElement?.closest('[data-testid="form-key-path"]') !== null),
      (v) => v,
      'the path field focused',
    );
    await page.keyboard.type('/keys/id');
    await until(() => error.count(), (n) => n === 0, 'the hint gone once a path is typed');
    expect(await form.getByTestId('form-key-path').inputValue()).toBe('/keys/id');
  });

  it('an edit that would make a jump cycle is refused on the jump field', async () => {
    const servers = [
      { id: 'a', name: 'edge', host: '127.0.0.1', port: 22, username: 'e' },
      { id: 'b', name: 'inner', host: '127.0.0.2', port: 22, username: 'i', jumpServerId: 'a' },
    ];
    await page.evaluate(
      (s) => window.dialogs.form({ title: '编辑服务器', mode: 'edit', servers: s, initial: { ...s[0], hasSavedPassword: true } }),
      servers,
    );
    const form = page.getByTestId('server-form');
    await form.waitFor({ state: 'visible' });
    await form.getByTestId('form-jump').click();
    // The server being edited is no choice of its own.
    await page.getByTestId('form-jump-b').waitFor({ state: 'visible' });
    expect(await page.getByTestId('form-jump-a').count()).toBe(0);
    await page.getByTestId('form-jump-b').click();
    await form.getByTestId('form-submit').click();
    const error = form.locator('.el-form-item__error');
    await until(() => error.allInnerTexts(), (t) => t.length > 0, 'the cycle');
    expect(await error.allInnerTexts()).toEqual(['跳板机设置形成了循环']);
    expect(await page.evaluate(() => window.dialogs.submits.length)).toBe(0);
  });

  it('a first contact shows the key and answers as the person chooses', async () => {
    await page.evaluate(() => window.dialogs.hostKeys());
    await page.evaluate(() =>
      window.dialogs.ask('first-contact', {
        label: '127.0.0.1:2222', host: '127.0.0.1', port: 2222, jump: false, keyType: 'ssh-ed25519',
        fingerprint: 'SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s',
      }),
    );
    const dialog = page.locator('.el-dialog').filter({ has: page.getByTestId('host-key-fingerprint') });
    await dialog.waitFor({ state: 'visible' });
    expect(await dialog.locator('.el-dialog__title').innerText()).toBe('首次连接到 127.0.0.1:2222');
    expect(await dialog.getByTestId('host-key-type').innerText()).toBe('ssh-ed25519');
    expect(await dialog.getByTestId('host-key-fingerprint').innerText()).toBe(
      'SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s',
    );
    expect(await overflowing(dialog)).toEqual([]);
    await shot('host-key-first-contact', dialog);
    await dialog.getByTestId('host-key-accept').click();
    await until(() => page.evaluate(() => window.dialogs.hostKeyAnswers), (a) => a.length === 1, 'the answer');
    expect(await page.evaluate(() => window.dialogs.hostKeyAnswers)).toEqual([true]);
    await dialog.waitFor({ state: 'hidden' });
  });

  it('a changed key names both fingerprints and the old entry, which goes only once confirmed', async () => {
    await page.evaluate(() => window.dialogs.hostKeys());
    const ask = () =>
      page.evaluate(() =>
        window.dialogs.ask('changed', {
          label: 'db.internal', host: 'db.internal', port: 22, jump: true, keyType: 'ecdsa-sha2-nistp256',
          fingerprint: 'SHA256:NEWnewNEWnew3q2+7gkC0S2Pnm9T4yL6X5jQvA1bC8d',
          oldFingerprint: 'SHA256:OLDoldOLDold8s1+aaaaBBBBccccDDDDeeeeFFFFggg',
          knownHosts: { file: '/home/someone-with-a-long-name/.ssh/known_hosts', line: 12 },
        }),
      );
    await ask();
    const dialog = page.locator('.el-dialog').filter({ has: page.getByTestId('host-key-place') });
    await dialog.waitFor({ state: 'visible' });
    expect(await dialog.locator('.el-dialog__title').innerText()).toBe('主机密钥已改变');
    expect(await dialog.getByTestId('host-key-old-fingerprint').innerText()).toBe(
      'SHA256:OLDoldOLDold8s1+aaaaBBBBccccDDDDeeeeFFFFggg',
    );
    expect(await dialog.getByTestId('host-key-place').innerText()).toBe(
      '/home/someone-with-a-long-name/.ssh/known_hosts:12',
    );
    expect(await dialog.innerText()).toContain('跳板机');
    expect(await overflowing(dialog)).toEqual([]);
    await shot('host-key-changed', dialog);

    // Declining the confirmation leaves the question open.
    await page.evaluate(() => window.dialogs.setConfirm(false));
    await dialog.getByTestId('host-key-forget').click();
    await until(() => page.evaluate(() => window.dialogs.confirms.length), (n) => n === 1, 'the confirm');
    expect(await page.evaluate(() => window.dialogs.hostKeyAnswers)).toEqual([]);
    expect(await page.evaluate(() => window.dialogs.confirms)).toEqual([
      '删除旧记录: 确认从 /home/someone-with-a-long-name/.ssh/known_hosts 第 12 行删除 db.internal 的旧记录？删除后会重新检查主机密钥，新的密钥仍需你确认。',
    ]);
    await page.evaluate(() => window.dialogs.setConfirm(true));
    await dialog.getByTestId('host-key-forget').click();
    await until(() => page.evaluate(() => window.dialogs.hostKeyAnswers), (a) => a.length === 1, 'the answer');
    expect(await page.evaluate(() => window.dialogs.hostKeyAnswers)).toEqual([true]);

    // Closing with × is keeping the old entry.
    await ask();
    await dialog.waitFor({ state: 'visible' });
    await dialog.locator('.el-dialog__headerbtn').click();
    await until(() => page.evaluate(() => window.dialogs.hostKeyAnswers), (a) => a.length === 2, 'the answer');
    expect(await page.evaluate(() => window.dialogs.hostKeyAnswers)).toEqual([true, false]);
  });

  it('imports the ticked hosts of ~/.ssh/config; the ones added already cannot be ticked', async () => {
    await answer('ssh_config_hosts', [
      { alias: 'web-prod', hostName: '127.0.0.1', port: 2201, user: 'deploy', identityFile: '/home/me/.ssh/id_ed25519' },
      { alias: 'db', hostName: '127.0.0.2', port: 22, user: 'postgres', proxyJump: 'web-prod' },
      { alias: 'cache', hostName: '127.0.0.3', port: 6000, user: 'redis' },
    ]);
    await page.evaluate(() => window.dialogs.importConfig());
    const dialog = page.locator('.el-dialog').filter({ has: page.getByTestId('ssh-config-hosts') });
    const rows = dialog.locator('.el-table__body tr');
    await until(() => rows.count(), (n) => n === 3, 'three rows');
    expect(await rows.nth(1).innerText()).toMatch(/db\s+127\.0\.0\.2\s+22\s+postgres\s+web-prod/);
    await rows.nth(0).locator('.el-checkbox').click();
    await rows.nth(2).locator('.el-checkbox').click();
    await until(() => dialog.locator('.el-table__body .el-checkbox.is-checked').count(), (n) => n === 2, 'two ticked');
    expect(await dialog.getByTestId('ssh-config-submit').innerText()).toBe('导入所选（2）');
    expect(await overflowing(dialog)).toEqual([]);
    await shot('ssh-config-import', dialog);
    await dialog.getByTestId('ssh-config-submit').click();
    await until(() => page.evaluate(() => window.dialogs.stored().length), (n) => n === 2, 'two servers');
    expect(await page.evaluate(() => window.dialogs.stored().map((s) => [s.name, s.host, s.authMethod]))).toEqual([
      ['web-prod', 'web-prod', 'config'],
      ['cache', 'cache', 'config'],
    ]);

    await page.evaluate(() => window.dialogs.importConfig());
    await until(() => rows.count(), (n) => n === 3, 'the rows again');
    const disabled = await rows.locator('.el-checkbox').evaluateAll((els) =>
      els.map((e) => e.classList.contains('is-disabled')),
    );
    expect(disabled).toEqual([true, false, true]);
  });
});
