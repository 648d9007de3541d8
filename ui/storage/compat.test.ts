// Server lists and backups users already have, made by the page before logins by key, agent and
// config alias existed (fixtures/before-key-logins.json, committed as it was made): they must
// read exactly as they did then, and go on working through every later format change.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { exportBackup, parseBackup, readBackup, restoreBackup } from './backup';
import { decryptText } from './crypto';
import {
  getServerPassword,
  hasSavedPassphrase,
  hasSavedPassword,
  listServers,
  readStoredServers,
  updateServer,
} from './servers';
import { MemoryStorage, STORAGE_KEYS } from './webStorage';
import { resolveLogin } from '../workspace/login';

interface Fixture {
  aesKey: string;
  serversV1: string;
  backupFile: string;
  passwords: Record<string, string>;
}

const fixture = JSON.parse(
  readFileSync(new URL('./fixtures/before-key-logins.json', import.meta.url), 'utf8'),
) as Fixture;

/** A page's storage as the old page left it. */
function oldStorage(): MemoryStorage {
  const storage = new MemoryStorage();
  storage.setItem(STORAGE_KEYS.aesKey, fixture.aesKey);
  storage.setItem(STORAGE_KEYS.servers, fixture.serversV1);
  return storage;
}

const oldRecords = (JSON.parse(fixture.serversV1) as Record<string, unknown>[]).filter((r) => r.id !== 'bad');

describe('a server list stored before key logins', () => {
  it('lists the same servers as password servers, with the same passwords', async () => {
    const storage = oldStorage();
    expect(listServers(storage)).toEqual(
      oldRecords.map(({ id, name, host, port, username }) => ({ id, name, host, port, username })),
    );
    for (const [id, password] of Object.entries(fixture.passwords)) {
      expect(await getServerPassword(id, storage)).toBe(password);
      expect(hasSavedPassphrase(id, storage)).toBe(false);
    }
    expect(hasSavedPassword(oldRecords[0]!.id as string, storage)).toBe(true);
  });

  it('connects each as a password server without jumps', async () => {
    const storage = oldStorage();
    for (const server of listServers(storage)) {
      const { connect, probes } = await resolveLogin(server, storage);
      expect(connect).toEqual({
        serverId: server.id,
        host: server.host,
        port: server.port,
        username: server.username,
        password: fixture.passwords[server.id],
        authMethod: 'password',
      });
      expect(probes).toEqual([{ host: server.host, port: server.port }]);
    }
  });

  it('rewrites an untouched record byte for byte, foreign keys aside', async () => {
    const storage = oldStorage();
    const [first] = listServers(storage);
    await updateServer({ ...first!, password: null }, storage);
    expect(JSON.stringify(readStoredServers(storage)[0])).toBe(JSON.stringify(oldRecords[0]));
  });
});

describe('a backup file made before key logins', () => {
  it('reads and restores as it did: same records, same ciphertexts, further keys kept', async () => {
    const storage = oldStorage();
    expect(await readBackup(fixture.backupFile, storage)).toBe(3);
    const target = new MemoryStorage();
    target.setItem(STORAGE_KEYS.aesKey, fixture.aesKey);
    expect(await restoreBackup(fixture.backupFile, target)).toBe(3);
    expect(JSON.parse(target.getItem(STORAGE_KEYS.servers)!)).toEqual(oldRecords);
    for (const [id, password] of Object.entries(fixture.passwords)) {
      expect(await getServerPassword(id, target)).toBe(password);
    }
  });

  it('is the payload the old page wrote, and today’s export of the same list is the same payload', async () => {
    const storage = oldStorage();
    const old = JSON.parse(await decryptText(fixture.backupFile, storage));
    expect(Object.keys(old)).toEqual(['magic', 'version', 'exportedAt', 'servers']);
    const today = JSON.parse(await decryptText(await exportBackup(storage, new Date(old.exportedAt)), storage));
    expect(today).toEqual(old);
    expect(await parseBackup(fixture.backupFile, storage)).toEqual(oldRecords);
  });
});
