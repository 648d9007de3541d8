import { beforeEach, describe, expect, it } from 'vitest';
import {
  BACKUP_MAGIC,
  BACKUP_MESSAGES,
  backupFileName,
  exportBackup,
  readBackup,
  restoreBackup,
} from './backup';
import { decryptText, encryptText } from './crypto';
import { addServer, deleteServer, getServerPassword, listServers, readStoredServers } from './servers';
import { MemoryStorage, STORAGE_KEYS } from './webStorage';

const record = { id: 'r1', name: 'web', host: 'h', port: 22, username: 'u', passwordEnc: 'enc' };
const header = { magic: BACKUP_MAGIC, version: 1, exportedAt: '2026-06-25T08:30:00.000Z' };

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
});

// A backup file whose plaintext is exactly `plain`.
const fileOf = (plain: string) => encryptText(plain, storage);

describe('backup file', () => {
  it('exports the whole list and restores it with the same ids and ciphertexts', async () => {
    const web = { name: 'web', host: '10.0.0.5', port: 22, username: 'deploy', password: 'pw1' };
    await addServer(web, storage);
    await addServer({ name: 'db', host: 'db.lan', port: 5432, username: 'root', password: 'pw2' }, storage);
    const stored = readStoredServers(storage);
    const now = new Date(Date.UTC(2026, 5, 25, 8, 30, 0, 7));

    const file = await exportBackup(storage, now);
    expect(file).toMatch(/^[A-Za-z0-9+/]+=*$/);
    const plain = await decryptText(file, storage);
    expect(plain).toBe(
      JSON.stringify({
        magic: BACKUP_MAGIC,
        version: 1,
        exportedAt: '2026-06-25T08:30:00.007Z',
        servers: stored,
      }),
    );

    const before = storage.getItem(STORAGE_KEYS.servers);
    expect(await readBackup(file, storage)).toBe(2);
    expect(storage.getItem(STORAGE_KEYS.servers)).toBe(before);

    for (const s of stored) deleteServer(s.id, storage);
    await addServer({ name: 'later', host: 'x', port: 1, username: 'x', password: 'x' }, storage);
    expect(await restoreBackup(file, storage)).toBe(2);
    expect(readStoredServers(storage)).toEqual(stored);
    expect(await getServerPassword(stored[1]!.id, storage)).toBe('pw1');
  });

  it('carries the login fields, a key by its path only, and restores them unchanged', async () => {
    const jump = await addServer({ name: 'jump', host: 'j', port: 22, username: 'u', password: 'pw' }, storage);
    await addServer(
      {
        name: 'key', host: 'k', port: 2200, username: 'u', password: '', authMethod: 'key',
        keyPath: '/home/me/.ssh/id_rsa', passphrase: 'ké-秘密', jumpServerId: jump.id,
      },
      storage,
    );
    await addServer(
      { name: 'alias', host: 'prod-db', port: 22, username: '', password: '', authMethod: 'config', jumpAlias: 'bastion' },
      storage,
    );
    const stored = readStoredServers(storage);
    const file = await exportBackup(storage);
    const plain = await decryptText(file, storage);
    expect(plain).not.toContain('秘密');
    expect(JSON.parse(plain).servers).toEqual(stored);

    const elsewhere = new MemoryStorage();
    elsewhere.setItem(STORAGE_KEYS.aesKey, storage.getItem(STORAGE_KEYS.aesKey)!);
    expect(await restoreBackup(file, elsewhere)).toBe(3);
    expect(readStoredServers(elsewhere)).toEqual(stored);
    expect(listServers(elsewhere).map((s) => [s.authMethod, s.keyPath, s.jumpServerId, s.jumpAlias])).toEqual([
      ['config', undefined, undefined, 'bastion'],
      ['key', '/home/me/.ssh/id_rsa', jump.id, undefined],
      [undefined, undefined, undefined, undefined],
    ]);
  });

  it('proposes a name from the local date and time', () => {
    expect(backupFileName(new Date(2026, 5, 25, 8, 30, 0))).toBe('quon-ssh-servers-20260625-083000.bak');
    expect(backupFileName(new Date(2027, 0, 2, 23, 4, 5))).toBe('quon-ssh-servers-20270102-230405.bak');
  });

  // One fixture per check, in the order the checks run: each fixture passes every earlier one.
  it.each([
    ['{"magic":', BACKUP_MESSAGES.notJson],
    ['null', BACKUP_MESSAGES.notObject],
    ['42', BACKUP_MESSAGES.notObject],
    ['"quon-ssh-server-backup"', BACKUP_MESSAGES.notObject],
    ['true', BACKUP_MESSAGES.notObject],
    ['[]', BACKUP_MESSAGES.unsupportedVersion],
    [JSON.stringify({ ...header, magic: 'other' }), BACKUP_MESSAGES.unsupportedVersion],
    [JSON.stringify({ ...header, version: '1' }), BACKUP_MESSAGES.unsupportedVersion],
    [JSON.stringify({ ...header, version: 2, servers: 'x' }), BACKUP_MESSAGES.unsupportedVersion],
    [JSON.stringify(header), BACKUP_MESSAGES.noServerList],
    [JSON.stringify({ ...header, servers: { 0: record } }), BACKUP_MESSAGES.noServerList],
    [
      JSON.stringify({ ...header, servers: [record, { ...record, passwordEnc: undefined }] }),
      BACKUP_MESSAGES.invalidServer,
    ],
    [JSON.stringify({ ...header, servers: [{ ...record, port: 0 }] }), BACKUP_MESSAGES.invalidServer],
    [JSON.stringify({ ...header, servers: [record, { ...record, authMethod: 'key' }] }), BACKUP_MESSAGES.invalidServer],
    [JSON.stringify({ ...header, servers: [{ ...record, authMethod: 'telnet' }] }), BACKUP_MESSAGES.invalidServer],
  ])('refuses %s with its message and changes nothing', async (plain, message) => {
    storage.setItem(STORAGE_KEYS.servers, JSON.stringify([record]));
    const file = await fileOf(plain);
    await expect(readBackup(file, storage)).rejects.toThrow(new Error(message));
    await expect(restoreBackup(file, storage)).rejects.toThrow(new Error(message));
    expect(storage.getItem(STORAGE_KEYS.servers)).toBe(JSON.stringify([record]));
  });

  it('refuses a backup made under another key, saying so, and changes nothing', async () => {
    const elsewhere = new MemoryStorage();
    await addServer({ name: 'web', host: 'h', port: 22, username: 'u', password: 'p' }, elsewhere);
    const file = await exportBackup(elsewhere);
    storage.setItem(STORAGE_KEYS.servers, JSON.stringify([record]));

    await expect(readBackup(file, storage)).rejects.toThrow(new Error(BACKUP_MESSAGES.otherKey));
    await expect(restoreBackup(file, storage)).rejects.toThrow(new Error(BACKUP_MESSAGES.otherKey));
    expect(storage.getItem(STORAGE_KEYS.servers)).toBe(JSON.stringify([record]));
  });

  it.each([
    ['a text file', '你好，这不是备份'],
    ['an empty file', '  \n'],
    ['base64 too short to hold a ciphertext', btoa('short')],
  ])('refuses %s as not a backup', async (_name, text) => {
    await expect(readBackup(text, storage)).rejects.toThrow(new Error(BACKUP_MESSAGES.notBackup));
  });

  it('accepts surrounding blanks and a trailing line break', async () => {
    const file = await fileOf(JSON.stringify({ ...header, servers: [record] }));
    expect(await readBackup(`  \n${file}\r\n`, storage)).toBe(1);
  });

  it('accepts an empty list, which restores to an empty list', async () => {
    storage.setItem(STORAGE_KEYS.servers, JSON.stringify([record]));
    expect(await restoreBackup(await fileOf(JSON.stringify({ ...header, servers: [] })), storage)).toBe(0);
    expect(listServers(storage)).toEqual([]);
  });

  it('ignores exportedAt and keeps keys beyond the known ones', async () => {
    const { exportedAt: _unused, ...noDate } = header;
    const extra = { ...record, group: 'prod', note: { pinned: true } };
    const file = await fileOf(JSON.stringify({ ...noDate, comment: 'x', servers: [extra] }));
    expect(await restoreBackup(file, storage)).toBe(1);
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.servers)!)).toEqual([extra]);
  });
});
