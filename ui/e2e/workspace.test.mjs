// The window frame as a person uses it, in Debian's Chromium against browser mode and the private
// sshd: add a server with the form, open terminals to it, change layout and font size, export and
// import a backup, delete a server with open tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { relayPageSocket, useWorkspace, waitFor } from './support.mjs';

// Waits that include an sshd password check: the check itself takes a while, and much longer on
// a machine whose cores are busy with other work.
const LOGIN_MS = 60000;

const ws = useWorkspace('quon-ws-');

async function tabTitles() {
  return ws.page.getByTestId('tab-title').allInnerTexts();
}

async function notice(text) {
  await ws.page.locator('.el-message', { hasText: text }).first().waitFor({ timeout: 10000 });
}

async function toolbar(testId) {
  await ws.page.getByTestId('sidebar-toolbar-trigger').hover();
  await ws.page.getByTestId(testId).click();
}

async function menu(testId) {
  await ws.page.getByTestId('main-menu-trigger').first().click();
  const item = ws.page.getByTestId(testId);
  await item.waitFor({ state: 'visible' });
  await item.click();
}

async function addServer({ name, host, port, username, password }) {
  if (await ws.page.getByTestId('empty-add').isVisible()) await ws.page.getByTestId('empty-add').click();
  else await toolbar('sidebar-add');
  const form = ws.page.getByTestId('server-form');
  await form.waitFor({ state: 'visible' });
  await form.getByTestId('form-name').fill(name);
  await form.getByTestId('form-host').fill(host);
  const portInput = form.locator('.el-input-number input');
  await portInput.fill(String(port));
  await portInput.blur();
  await form.getByTestId('form-username').fill(username);
  await form.getByTestId('form-password').fill(password);
  await form.getByTestId('form-submit').click();
  await notice('已新增');
  await form.waitFor({ state: 'hidden' });
}

function card(name) {
  return ws.page.getByTestId('server-card').filter({ hasText: name });
}

async function activeRemoteTabIds() {
  return ws.page.locator('[data-testid="tab"]').evaluateAll((els) =>
    els.filter((e) => !e.dataset.tabId.startsWith('__local_terminal__')).map((e) => e.dataset.tabId),
  );
}

async function closeTab(tabId) {
  const item = ws.page.locator(`[id="tab-${tabId}"]`);
  await item.hover();
  await item.locator('.is-icon-close').click();
}

test('an empty workspace offers the add form and starts with the local terminal tab', async () => {
  await ws.page.getByTestId('empty-server-list').waitFor();
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 10000, 'local tab');
});

test('add a server, connect, type a command and see its answer', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await addServer({ name: '生产-1', host: '127.0.0.1', port: ws.sshd.port, username: ws.sshd.user, password: ws.sshd.password });
  await card('生产-1').dblclick();
  // The remote tab replaces the local one.
  await waitFor(async () => (await tabTitles()).join() === '生产-1 1', 10000, 'remote tab only');
  const [tabId] = await activeRemoteTabIds();
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"][data-status="connected"]`).waitFor({ timeout: 20000 });
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(tabId)), 15000, 'shell prompt');
  await ws.page.locator(`[data-testid="terminal-${tabId}"]`).click();
  await ws.page.keyboard.type('echo quon-$((6*7))');
  await ws.page.keyboard.press('Enter');
  await waitFor(async () => /^quon-42\s*$/m.test(await ws.terminalText(tabId)), 10000, 'echo answer');
  assert.equal(await card('生产-1').getAttribute('data-status'), 'connected');
  assert.match(await ws.page.getByTestId('sidebar-status').innerText(), /1\s*在线/);
});

test('layout and font size are kept after a reload', async () => {
  await ws.page.getByTestId('layout-button').first().click();
  await ws.page.getByTestId('layout-grid').click();
  await waitFor(async () => (await ws.page.getByTestId('layout-chip').innerText()) === '四宫格', 5000, 'layout chip');
  const before = await ws.page.evaluate(() => localStorage.getItem('terminalFontSize') ?? '14');
  await menu('menu-font-plus');
  await waitFor(
    async () => (await ws.page.evaluate(() => localStorage.getItem('terminalFontSize'))) === String(Number(before) + 1),
    5000,
    'stored font size',
  );
  await ws.page.reload();
  await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  assert.equal(await ws.page.getByTestId('layout-chip').first().innerText(), '四宫格');
  await ws.page.getByTestId('main-menu-trigger').first().click();
  await ws.page.getByTestId('menu-layout').waitFor({ state: 'visible' });
  assert.match(await ws.page.getByTestId('menu-layout').innerText(), /控制台布局：四宫格/);
  await ws.page.keyboard.press('Escape');
  assert.equal(await ws.page.getByTestId('main-area').getAttribute('data-font-size'), String(Number(before) + 1));
});

test('a dropped connection is reconnected after 2 s', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await card('生产-1').dblclick();
  await waitFor(async () => (await activeRemoteTabIds()).length === 1, 30000, 'remote tab');
  const [tabId] = await activeRemoteTabIds();
  const tab = ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"]`);
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"][data-status="connected"]`).waitFor({ timeout: LOGIN_MS });
  // The server side of every connection of this test's sshd goes away at once (its own
  // processes only: other servers of the same account on this machine are left alone).
  assert.ok(ws.sshd.dropConnections() > 0, 'a live connection to drop');
  await waitFor(async () => (await tab.getAttribute('data-status')) !== 'connected', 30000, 'drop noticed');
  // The back-off's own log line, then the new login.
  await ws.page.getByTestId('main-menu-trigger').first().click();
  await ws.page.getByTestId('open-debug-drawer').click();
  const drawer = ws.page.getByTestId('debug-drawer');
  await drawer.getByText('schedule reconnect in 2000ms (attempt 1)').first().waitFor({ timeout: 30000 });
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"][data-status="connected"]`).waitFor({ timeout: LOGIN_MS });
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(tabId)), 30000, 'prompt after reconnect');
  // Later steps read the log for their own records only.
  await ws.page.getByTestId('debug-drawer-clear').click();
  await ws.page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden', timeout: 5000 }).catch(() => undefined);
  await closeTab(tabId);
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 10000, 'local tab back');
});

test('two tabs of one server are numbered, and closing them brings the local tab back', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await card('生产-1').dblclick();
  await waitFor(async () => (await tabTitles()).join() === '生产-1 1', 30000, 'first tab');
  await card('生产-1').getByTestId('server-card-connect').click();
  await waitFor(async () => (await tabTitles()).join() === '生产-1 1,生产-1 2', 30000, 'second tab');
  assert.match(await card('生产-1').innerText(), /2 个标签/);
  // Dragging the second pane by its head onto the first puts it in front.
  const [first, second] = await activeRemoteTabIds();
  await ws.page
    .locator(`[data-testid="pane"][data-tab-id="${second}"] [data-testid="pane-head"]`)
    .dragTo(ws.page.locator(`[data-testid="pane"][data-tab-id="${first}"]`));
  await waitFor(async () => (await activeRemoteTabIds()).join() === [second, first].join(), 30000, 'reordered tabs');
  assert.equal(await ws.page.locator(`[data-testid="pane"][data-tab-id="${second}"] [data-testid="pane-title"]`).innerText(), '生产-1 1');
  for (const id of await activeRemoteTabIds()) await closeTab(id);
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 30000, 'local tab back');
});

test('a tab shown in no pane keeps printing: 6 MB while hidden, then its marker and a new command on screen', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  for (const id of await activeRemoteTabIds()) await closeTab(id);
  await waitFor(async () => (await activeRemoteTabIds()).length === 0, 30000, 'no remote tab left');
  await ws.page.getByTestId('layout-button').first().click();
  await ws.page.getByTestId('layout-split-horizontal').click();
  await waitFor(async () => (await ws.page.getByTestId('layout-chip').innerText()) === '左右双栏', 10000, 'two-pane layout');
  await ws.page.getByTestId('layout-picker').waitFor({ state: 'hidden', timeout: 10000 }).catch(() => undefined);
  for (let i = 0; i < 3; i++) await card('生产-1').getByTestId('server-card-connect').click();
  await waitFor(async () => (await activeRemoteTabIds()).length === 3, 30000, 'three tabs');
  const [first, second, third] = await activeRemoteTabIds();
  const connected = (id) => ws.page.locator(`[data-testid="tab"][data-tab-id="${id}"][data-status="connected"]`);
  for (const id of [first, second, third]) await connected(id).waitFor({ timeout: LOGIN_MS });
  // The third tab is active and shown in the second pane.
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(third)), 30000, 'prompt of the third tab');

  // The command waits for a go file, so that all of its output comes while the tab is hidden; the
  // shell finishes it only once every byte has left the pty, and leaves a done file to say so.
  // 6 MB of base64 is about 8 MB of output, more than the backend lets a page owe.
  const go = join(ws.sshd.home, `quon-hidden-go-${process.pid}`);
  const done = join(ws.sshd.home, `quon-hidden-done-${process.pid}`);
  for (const f of [go, done]) rmSync(f, { force: true });
  await ws.page.locator(`[data-testid="terminal-${third}"]`).click();
  await ws.page.keyboard.type(
    `until [ -e ${go} ]; do sleep 0.2; done; head -c 6000000 /dev/urandom | base64; ` +
      `seq -f 'TAIL-%g' 1 5; echo HIDDEN-$((6*7)); : > ${done}`,
  );
  await ws.page.keyboard.press('Enter');
  // The second tab takes the third one's pane: the third is shown nowhere from here on.
  await ws.page.locator(`[id="tab-${second}"]`).click();
  await waitFor(async () => (await ws.page.locator(`[data-testid="pane"][data-tab-id="${third}"]`).count()) === 0, 10000, 'third tab hidden');
  assert.equal(await ws.page.locator(`[data-testid="terminal-${third}"]`).count(), 0);
  writeFileSync(go, '');
  await waitFor(() => existsSync(done), 180000, 'the hidden command to finish');

  await ws.page.locator(`[id="tab-${third}"]`).click();
  const screen = await waitFor(async () => {
    const text = await ws.terminalText(third);
    return /^HIDDEN-42\s*$/m.test(text) ? text : null;
  }, 60000, 'the marker printed while hidden');
  assert.match(screen, /^TAIL-5\s*$/m);
  assert.match(screen, /^TAIL-1\s*$/m);
  await ws.page.locator(`[data-testid="terminal-${third}"]`).click();
  await ws.page.keyboard.type('echo after-$((2+3))');
  await ws.page.keyboard.press('Enter');
  await waitFor(async () => /^after-5\s*$/m.test(await ws.terminalText(third)), 30000, 'a new command answered');
  await ws.page.screenshot({ path: join(ws.shots, 'hidden-tab-output.png') });
  for (const f of [go, done]) rmSync(f, { force: true });
  for (const id of await activeRemoteTabIds()) await closeTab(id);
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 30000, 'local tab back');
});

test('a wrong password is reported once and never retried', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await addServer({ name: '错误密码', host: '127.0.0.1', port: ws.sshd.port, username: ws.sshd.user, password: 'wrong-password' });
  await card('错误密码').dblclick();
  // The sshd answers a wrong password only after its own delay.
  await ws.page.locator('.el-message', { hasText: '账号或密码不正确' }).first().waitFor({ timeout: LOGIN_MS });
  const [tabId] = await activeRemoteTabIds();
  const tab = ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"]`);
  await waitFor(async () => (await tab.getAttribute('data-status')) === 'error', 30000, 'error status');
  await menu('open-debug-drawer');
  const drawer = ws.page.getByTestId('debug-drawer');
  await drawer.getByText('ssh-status error (AUTH_FAILED)', { exact: false }).first().waitFor({ timeout: 30000 });
  // The session's last word: after it, nothing could schedule a reconnect any more.
  await drawer.getByText('ssh-status disconnected', { exact: false }).first().waitFor({ timeout: 30000 });
  assert.equal(await drawer.getByText('schedule reconnect', { exact: false }).count(), 0);
  assert.equal(await tab.getAttribute('data-status'), 'error');
  assert.equal(await ws.page.locator('.el-message', { hasText: '账号或密码不正确' }).count(), 1);
  await ws.page.keyboard.press('Escape');
  await closeTab(tabId);
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 30000, 'local tab back');
});

test('a narrow pane cuts its texts short instead of laying them over its buttons, and keeps its upload card inside', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const long = '华东区域数据库主节点备用机房';
  await addServer({ name: long, host: '127.0.0.1', port: ws.sshd.port, username: ws.sshd.user, password: ws.sshd.password });
  await ws.page.setViewportSize({ width: 800, height: 600 });
  try {
    // Two panes side by side (the layout the hidden-tab test left), each about 250 px wide: a
    // connected tab with its upload and download buttons, and one whose status is a long error.
    await card(long).dblclick();
    await card('错误密码').dblclick();
    const ids = await waitFor(async () => {
      const found = await activeRemoteTabIds();
      return found.length === 2 ? found : null;
    }, 30000, 'two tabs');
    const status = (id) => ws.page.locator(`[data-testid="tab"][data-tab-id="${id}"]`).getAttribute('data-status');
    await waitFor(async () => (await status(ids[0])) === 'connected' && (await status(ids[1])) === 'error', LOGIN_MS, 'connected and error');
    await ws.page.locator(`[data-testid="pane"][data-tab-id="${ids[0]}"] [data-testid="pane-upload"]`).waitFor();

    for (const id of ids) {
      const head = ws.page.locator(`[data-testid="pane"][data-tab-id="${id}"] [data-testid="pane-head"]`);
      const boxes = await head.evaluate((el) => {
        const box = (e) => {
          const r = e.getBoundingClientRect();
          return { left: r.left, right: r.right, cut: e.scrollWidth > e.clientWidth, text: e.textContent, tip: e.getAttribute('title') };
        };
        const pick = (sel) => [...el.querySelectorAll(sel)].filter((e) => e.getBoundingClientRect().width > 0).map(box);
        return {
          head: box(el),
          texts: pick('[data-testid="pane-title"], [data-testid="pane-subtitle"]'),
          tools: pick('.dot, [data-testid="pane-upload"], [data-testid="pane-download"], .handle'),
        };
      });
      const all = [...boxes.texts, ...boxes.tools];
      for (const b of all) {
        assert.ok(b.left >= boxes.head.left - 0.5 && b.right <= boxes.head.right + 0.5, `${JSON.stringify(b)} leaves its head`);
      }
      // Left to right, nothing over anything else.
      const row = [...all].sort((a, b) => a.left - b.left);
      for (let i = 1; i < row.length; i++) {
        assert.ok(row[i].left >= row[i - 1].right - 0.5, `${JSON.stringify(row[i - 1])} lies over ${JSON.stringify(row[i])}`);
      }
      // A text cut short still tells its whole self on hover.
      for (const b of boxes.texts) assert.equal(b.tip, b.text);
      // The long name does not fit, so the narrow case is the one under test.
      if (id === ids[0]) assert.ok(boxes.texts.some((b) => b.cut), `nothing cut short in ${JSON.stringify(boxes.texts)}`);
    }
    // The server's card in the sidebar: its address ends before its buttons begin.
    const { address, buttons } = await card(long).evaluate((el) => {
      // Where the address's text is seen to end: its box clips it only where it hides overflow.
      const sub = el.querySelector('.card-sub');
      const range = document.createRange();
      range.selectNodeContents(sub);
      const clipped = getComputedStyle(sub).overflowX !== 'visible';
      const end = range.getBoundingClientRect().right;
      return {
        address: clipped ? Math.min(end, sub.getBoundingClientRect().right) : end,
        buttons: el.querySelector('.card-actions').getBoundingClientRect().left,
      };
    });
    assert.ok(address <= buttons + 0.5, `the address ends at ${address}, the buttons begin at ${buttons}`);

    // An upload card stays inside its pane, narrower than its usual width.
    const body = ws.page.locator(`[data-testid="pane"][data-tab-id="${ids[0]}"] [data-testid="pane-body"]`);
    await body.evaluate((el) => {
      window.__cardBoxes = [];
      new MutationObserver(() => {
        const c = el.querySelector('[data-testid="upload-card"]');
        if (!c) return;
        const r = c.getBoundingClientRect();
        const b = el.getBoundingClientRect();
        window.__cardBoxes.push({ left: r.left, right: r.right, bodyLeft: b.left, bodyRight: b.right });
      }).observe(el, { subtree: true, childList: true, characterData: true });
    });
    const local = join(ws.dir.path, '一个名字相当长的上传文件-narrow-pane.bin');
    writeFileSync(local, Buffer.alloc(1 << 20, 3));
    ws.answer({ paths: [local] });
    await ws.page.locator(`[data-testid="pane"][data-tab-id="${ids[0]}"]`).getByTestId('pane-upload').click();
    // A picture to look at, if the card is still there when it is taken.
    await ws.page.getByTestId('upload-card').waitFor({ timeout: 30000 }).then(
      () => ws.page.screenshot({ path: join(ws.shots, 'narrow-pane-upload-card.png') }),
      () => undefined,
    );
    // In a pane this narrow the page's own lines wrap anywhere: the moved file says it is done.
    const landed = join(ws.sshd.home, '一个名字相当长的上传文件-narrow-pane.bin');
    await waitFor(() => existsSync(landed) && statSync(landed).size === 1 << 20, 60000, 'upload done');
    const cards = await ws.page.evaluate(() => window.__cardBoxes);
    assert.ok(cards.length > 0, 'no upload card seen');
    for (const c of cards) assert.ok(c.left >= c.bodyLeft && c.right <= c.bodyRight, `card out of its pane: ${JSON.stringify(c)}`);
    rmSync(landed, { force: true });
    await ws.page.screenshot({ path: join(ws.shots, 'narrow-pane-heads.png') });
  } finally {
    await ws.page.setViewportSize({ width: 1400, height: 900 });
  }
  for (const id of await activeRemoteTabIds()) await closeTab(id);
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 30000, 'local tab back');
});

test('a collapsed sidebar keeps its dock and its state after a reload', async () => {
  await toolbar('sidebar-collapse');
  await ws.page.getByTestId('sidebar-expand').waitFor();
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:sidebarCollapsed:v1')), '1');
  await ws.page.reload();
  await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  await ws.page.getByTestId('sidebar-expand').click();
  await ws.page.getByTestId('sidebar-toolbar-trigger').waitFor();
  assert.equal(await ws.page.evaluate(() => localStorage.getItem('quonSsh:sidebarCollapsed:v1')), '0');
});

test('export then import a backup', async () => {
  if (await ws.page.getByTestId('empty-add').isVisible()) {
    await addServer({ name: '备份-1', host: '127.0.0.1', port: 22, username: 'u', password: 'p' });
  }
  const names = await ws.page.getByTestId('server-card-name').allInnerTexts();
  const file = join(ws.dir.path, 'servers.bak');
  ws.answer({ dialog: 'save', path: file });
  await toolbar('sidebar-export');
  await notice(`已导出 ${names.length} 台服务器`);
  assert.ok(existsSync(file));
  assert.doesNotMatch(readFileSync(file, 'utf8'), /127\.0\.0\.1/);

  await addServer({ name: '临时', host: '10.0.0.9', port: 22, username: 'u', password: 'p' });
  assert.equal(await ws.page.getByTestId('server-card').count(), names.length + 1);
  for (let round = 0; round < 2; round++) {
    // The same file twice in a row: the chooser is cleared after each use.
    await ws.page.getByTestId('import-file-input').setInputFiles(file);
    const box = ws.page.locator('.el-message-box', { hasText: `检测到 ${names.length} 台服务器备份` });
    // The box of the first round may still be fading out: act on the newest one.
    await box.last().waitFor();
    await box.last().getByRole('button', { name: '覆盖恢复' }).click();
    await notice(`已恢复 ${names.length} 台服务器`);
    await waitFor(async () => (await ws.page.locator('.el-message-box').filter({ visible: true }).count()) === 0, 5000, 'box closed');
    await waitFor(async () => (await ws.page.getByTestId('server-card').count()) === names.length, 5000, 'restored list');
  }
  assert.deepEqual(await ws.page.getByTestId('server-card-name').allInnerTexts(), names);

  // Not a backup: nothing changes.
  const junk = join(ws.dir.path, 'junk.txt');
  writeFileSync(junk, 'not a backup');
  await ws.page.getByTestId('import-file-input').setInputFiles(junk);
  await notice('导入失败：');
  assert.equal(await ws.page.getByTestId('server-card').count(), names.length);
});

test('deleting a server closes its tabs and brings the local terminal back', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  await card('生产-1').dblclick();
  await waitFor(async () => (await tabTitles()).join() === '生产-1 1', 10000, 'remote tab');
  await card('生产-1').getByTestId('server-card-delete').click();
  const box = ws.page.locator('.el-message-box', { hasText: '确认删除 生产-1？' });
  await box.getByRole('button', { name: '删除' }).click();
  await notice('已删除');
  await waitFor(async () => (await tabTitles()).join() === 'localhost', 10000, 'local tab back');
  assert.equal(await card('生产-1').count(), 0);
});

test('a tab whose session ends as the page connection breaks hears the end when the page is back', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  // From here the page's socket to the backend runs through a relay that the test can make deaf
  // (what the backend sends is lost on the way) and break. New sockets get relays that pass all.
  let deaf = false;
  const { relays, lost, breakLast } = await relayPageSocket(ws.page, () => deaf);
  await ws.page.reload();
  await ws.page.locator('[data-status="ready"]').waitFor({ timeout: 20000 });
  await waitFor(() => relays.length > 0, 10000, 'the page socket through the relay');
  await addServer({ name: '断线-1', host: '127.0.0.1', port: ws.sshd.port, username: ws.sshd.user, password: ws.sshd.password });
  await card('断线-1').dblclick();
  await waitFor(async () => (await activeRemoteTabIds()).length === 1, 30000, 'remote tab');
  const [tabId] = await activeRemoteTabIds();
  const tab = ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"]`);
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"][data-status="connected"]`).waitFor({ timeout: LOGIN_MS });
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(tabId)), 30000, 'shell prompt');

  // The session ends while nothing reaches the page; then its socket breaks.
  deaf = true;
  assert.ok(ws.sshd.dropConnections() > 0, 'a live connection to drop');
  const heardEnd = () => lost.some((m) => typeof m === 'string' && m.includes('"ssh-status"') && m.includes('"disconnected"'));
  await waitFor(heardEnd, 30000, 'the end, lost on its way');
  assert.equal(await tab.getAttribute('data-status'), 'connected', 'the page has not heard it');
  deaf = false;
  await breakLast();

  // The page reconnects, hears the end it missed once, and the tab reconnects as after any drop.
  await waitFor(async () => (await tab.getAttribute('data-status')) !== 'connected', 30000, 'the end heard');
  await waitFor(async () => (await ws.terminalText(tabId)).includes('[local] Disconnected.'), 10000, 'the end on screen');
  const ends = (await ws.terminalText(tabId)).split('[local] Disconnected.').length - 1;
  assert.equal(ends, 1, 'heard once');
  await ws.page.locator(`[data-testid="tab"][data-tab-id="${tabId}"][data-status="connected"]`).waitFor({ timeout: LOGIN_MS });
  await waitFor(async () => /[$#]\s*$/m.test(await ws.terminalText(tabId)), 30000, 'prompt after reconnect');
  if (process.env.QUON_E2E_SHOTS) await ws.page.screenshot({ path: join(process.env.QUON_E2E_SHOTS, 'end-heard-after-broken-connection.png') });
});
