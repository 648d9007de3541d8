// Downloads of names that a shell or tar step would rewrite, as a person meets them in Debian's
// Chromium against browser mode and the private sshd: octal escapes that spell "../", names that
// end in newlines or blanks, typed paths with blanks around them; and downloads that fail after
// the archive was made leave no ".quon-download-" file on either side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectNewServer, useWorkspace, waitFor } from './support.mjs';

const ws = useWorkspace('quon-hn-');

const answerFolder = (path) => ws.answer({ dialog: 'folder', path });

// Remote files made by the test for the login account.
function remoteTree(base, files) {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(base, rel, '..'), { recursive: true });
    writeFileSync(join(base, rel), text);
  }
  execFileSync('chown', ['-R', `${ws.sshd.user}:`, ws.remoteDir]);
}

const archivesIn = (folder) => readdirSync(folder).filter((n) => n.startsWith('.quon-download-'));

const dialog = () => ws.page.getByTestId('remote-browser');
const rows = () => dialog().getByTestId('remote-browser-row');
const rowNames = () => rows().evaluateAll((els) => els.map((e) => e.dataset.name));

// The row of an entry by its exact name: newlines and blanks do not go into a CSS selector.
async function rowOf(name) {
  const names = await waitFor(async () => {
    const now = await rowNames();
    return now.includes(name) && now;
  }, 10000, `row ${JSON.stringify(name)}`);
  return rows().nth(names.indexOf(name));
}

async function openBrowser() {
  await ws.page.locator(`[data-testid="pane"][data-tab-id="${ws.tabId}"] [data-testid="pane-download"]`).click();
  await dialog().waitFor({ state: 'visible', timeout: 10000 });
  await waitFor(async () => (await rowNames()).length > 0, 10000, 'listing');
}

// 下一步 into a fresh local folder; resolves when the terminal tells the outcome.
async function next(localName, outcome = '已完成：') {
  const local = join(ws.dir.path, localName);
  mkdirSync(local, { recursive: true });
  answerFolder(local);
  await dialog().getByTestId('remote-browser-next').click();
  await waitFor(async () => (await ws.terminalText()).includes(outcome), 30000, outcome);
  return local;
}

test('connect and make a folder of the login account', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  ws.remoteDir = join(realpathSync(ws.sshd.home), `hn-${process.pid}`);
  mkdirSync(ws.remoteDir);
  execFileSync('chown', [`${ws.sshd.user}:`, ws.remoteDir]);
  ws.tabId = await connectNewServer(ws.page, ws.sshd, '名称-1');
});

// GNU tar reads "\056" in a name on its command line as ".": this one would pack "../private".
test('a folder whose name spells "../" in octal escapes downloads itself, not its neighbour', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const name = '\\056\\056\\057private';
  const parent = join(ws.remoteDir, 'esc', 'p');
  remoteTree(join(ws.remoteDir, 'esc'), { [`p/${name}/f`]: 'mine', 'private/f': 'neighbour' });
  await ws.shellIn(parent, 'in-esc');
  await openBrowser();
  await (await rowOf(name)).dblclick();
  await waitFor(async () => (await rowNames()).join('|') === 'f', 10000, 'inside the folder');
  await ws.page.screenshot({ path: join(ws.shots, 'download-escape-name.png') });
  const local = await next('esc');
  assert.deepEqual(readdirSync(local), [name]);
  assert.equal(readFileSync(join(local, name, 'f'), 'utf8'), 'mine');
  assert.deepEqual(archivesIn(parent), []);
  assert.deepEqual(archivesIn(join(ws.remoteDir, 'esc')), []);
});

test('a file and a folder whose names end in newlines download themselves', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const base = join(ws.remoteDir, 'nl');
  remoteTree(base, { 'note\n': 'one newline', note: 'decoy', 'dir\n\n/f': 'two newlines', 'dir/f': 'decoy' });

  await ws.shellIn(base, 'in-nl');
  await openBrowser();
  await (await rowOf('note\n')).click();
  const file = await next('nl-file');
  assert.deepEqual(readdirSync(file), ['note\n']);
  assert.equal(readFileSync(join(file, 'note\n'), 'utf8'), 'one newline');

  await ws.shellIn(base, 'in-nl2');
  await openBrowser();
  await (await rowOf('dir\n\n')).dblclick();
  await waitFor(async () => (await rowNames()).join('|') === 'f', 10000, 'inside the folder');
  const folder = await next('nl-dir');
  assert.deepEqual(readdirSync(folder), ['dir\n\n']);
  assert.equal(readFileSync(join(folder, 'dir\n\n', 'f'), 'utf8'), 'two newlines');
  assert.deepEqual(archivesIn(base), []);
});

test('a clicked name that ends in a blank downloads itself; typed paths lose only ASCII blanks', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const base = join(ws.remoteDir, 'bl');
  remoteTree(base, { 'report.pdf ': 'with a blank', 'report.pdf': 'plain', 'wide\u3000': 'wide blank', wide: 'narrow' });

  await ws.shellIn(base, 'in-bl');
  await openBrowser();
  await (await rowOf('report.pdf ')).click();
  assert.equal(await dialog().getByTestId('remote-browser-path').inputValue(), join(base, 'report.pdf '));
  await ws.page.screenshot({ path: join(ws.shots, 'download-blank-name.png') });
  const clicked = await next('bl-clicked');
  assert.deepEqual(readdirSync(clicked), ['report.pdf ']);
  assert.equal(readFileSync(join(clicked, 'report.pdf '), 'utf8'), 'with a blank');

  // The same path typed with blanks around it is the plain name.
  await ws.shellIn(base, 'in-bl2');
  await openBrowser();
  await dialog().getByTestId('remote-browser-path').fill(`  ${join(base, 'report.pdf')}\t `);
  const typed = await next('bl-typed');
  assert.deepEqual(readdirSync(typed), ['report.pdf']);
  assert.equal(readFileSync(join(typed, 'report.pdf'), 'utf8'), 'plain');

  // An ideographic space typed at the end belongs to the name.
  await ws.shellIn(base, 'in-bl3');
  await openBrowser();
  await dialog().getByTestId('remote-browser-path').fill(`${join(base, 'wide')}\u3000`);
  const wide = await next('bl-wide');
  assert.deepEqual(readdirSync(wide), ['wide\u3000']);
  assert.equal(readFileSync(join(wide, 'wide\u3000'), 'utf8'), 'wide blank');
  assert.deepEqual(archivesIn(base), []);
});

// The local folder already has a folder of the file's name: the unpacking refuses to replace it.
test('a download whose unpacking is refused leaves no archive on either side', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const base = join(ws.remoteDir, 'refused');
  remoteTree(base, { 'clash.txt': 'remote' });
  const local = join(ws.dir.path, 'refused');
  mkdirSync(join(local, 'clash.txt'), { recursive: true });
  writeFileSync(join(local, 'clash.txt', 'mine'), 'kept');

  await ws.shellIn(base, 'in-ref');
  await openBrowser();
  await (await rowOf('clash.txt')).click();
  await next('refused', '下载失败');
  assert.match((await ws.terminalText()).replace(/\n/g, ''), /下载失败：.*cannot unpack .*a folder of that name exists/);
  await waitFor(() => archivesIn(base).length === 0, 30000, 'the remote archive removed');
  assert.deepEqual(readdirSync(local), ['clash.txt']);
  assert.deepEqual(readdirSync(join(local, 'clash.txt')), ['mine']);
});

// tar cannot read one file of the folder: it writes the rest and ends with status 2.
test('a packing that fails halfway leaves no archive beside the source', async (t) => {
  if (ws.noSshd()) return t.skip(ws.noSshd());
  const base = join(ws.remoteDir, 'half');
  remoteTree(base, { 'data/ok': 'x', 'data/locked': 'secret' });
  execFileSync('chmod', ['000', join(base, 'data', 'locked')]);

  await ws.shellIn(base, 'in-half');
  await openBrowser();
  await dialog().getByTestId('remote-browser-path').fill(join(base, 'data'));
  const local = await next('half', '下载失败：远端打包失败');
  await waitFor(() => archivesIn(base).length === 0, 30000, 'the half-made archive removed');
  assert.deepEqual(readdirSync(local), []);
  assert.equal(statSync(join(base, 'data', 'locked')).mode & 0o777, 0);
  await ws.page.screenshot({ path: join(ws.shots, 'download-pack-failed.png') });
});
