import { beforeEach, describe, expect, it } from 'vitest';
import { DECRYPT_MESSAGES, base64ToBytes, decryptText, encryptText } from './crypto';
import {
  KEY_PATH_MISSING,
  SERVER_NOT_FOUND,
  addServer,
  decryptPassphrase,
  hasSavedPassphrase,
  deleteServer,
  getServerPassword,
  hasSavedPassword,
  listServers,
  readStoredServers,
  updateServer,
} from './servers';
import { MemoryStorage, STORAGE_KEYS } from './webStorage';

const web = { name: 'web', host: '10.0.0.5', port: 22, username: 'deploy', password: 'pw-web' };
const db = { name: 'db', host: 'db.lan', port: 5432, username: 'root', password: '数据库密码' };

function storedJson(storage: MemoryStorage): unknown[] {
  return JSON.parse(storage.getItem(STORAGE_KEYS.servers) ?? 'null');
}

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
});

describe('server list', () => {
  it('adding to an empty store makes the key and puts each new server first', async () => {
    expect(storage.getItem(STORAGE_KEYS.aesKey)).toBeNull();
    const first = await addServer(web, storage);
    const key = storage.getItem(STORAGE_KEYS.aesKey)!;
    expect(key).toMatch(/^[A-Za-z0-9+/]{43}=$/);
    expect(base64ToBytes(key)).toHaveLength(32);

    const second = await addServer(db, storage);
    expect(storage.getItem(STORAGE_KEYS.aesKey)).toBe(key);
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second.id).not.toBe(first.id);
    expect(second).toEqual({ id: second.id, name: 'db', host: 'db.lan', port: 5432, username: 'root' });

    expect(listServers(storage).map((s) => s.name)).toEqual(['db', 'web']);
    const stored = storedJson(storage) as Record<string, unknown>[];
    expect(Object.keys(stored[0]!)).toEqual(['id', 'name', 'host', 'port', 'username', 'passwordEnc']);
    expect(stored[0]!.passwordEnc).not.toContain('数据库');
    expect(await getServerPassword(second.id, storage)).toBe('数据库密码');
    expect(await getServerPassword(first.id, storage)).toBe('pw-web');
  });

  it('updating without a password keeps the ciphertext byte for byte; with one, a fresh IV', async () => {
    const a = await addServer(web, storage);
    await addServer(db, storage);
    const before = readStoredServers(storage)[1]!.passwordEnc;

    const change = { ...web, id: a.id, name: 'web-2', port: 2222, password: undefined };
    const kept = await updateServer(change, storage);
    expect(kept).toEqual({ id: a.id, name: 'web-2', host: '10.0.0.5', port: 2222, username: 'deploy' });
    expect(readStoredServers(storage).map((s) => s.name)).toEqual(['db', 'web-2']);
    expect(readStoredServers(storage)[1]!.passwordEnc).toBe(before);

    await updateServer({ ...web, id: a.id, password: null }, storage);
    expect(readStoredServers(storage)[1]!.passwordEnc).toBe(before);

    await updateServer({ ...web, id: a.id, password: 'pw-web' }, storage);
    const after = readStoredServers(storage)[1]!.passwordEnc;
    expect(after).not.toBe(before);
    expect(base64ToBytes(after).subarray(0, 12)).not.toEqual(base64ToBytes(before).subarray(0, 12));
    expect(await getServerPassword(a.id, storage)).toBe('pw-web');

    await updateServer({ ...web, id: a.id, password: '' }, storage);
    expect(await getServerPassword(a.id, storage)).toBe('');
    expect(hasSavedPassword(a.id, storage)).toBe(true);
  });

  it('an unknown id fails with the not-found text and changes nothing', async () => {
    await addServer(web, storage);
    const before = storage.getItem(STORAGE_KEYS.servers);
    await expect(updateServer({ ...db, id: 'missing' }, storage)).rejects.toThrow(SERVER_NOT_FOUND);
    await expect(getServerPassword('missing', storage)).rejects.toThrow(SERVER_NOT_FOUND);
    expect(storage.getItem(STORAGE_KEYS.servers)).toBe(before);
  });

  it('keeps only valid records, and a later change writes them out', async () => {
    const good = { id: 'g', name: 'n', host: 'h', port: 22, username: 'u', passwordEnc: '' };
    const { passwordEnc: _drop, ...noPassword } = good;
    storage.setItem(
      STORAGE_KEYS.servers,
      JSON.stringify([
        { ...good, id: 'text-port', port: '22' },
        { ...good, id: 'zero', port: 0 },
        { ...good, id: 'too-big', port: 70000 },
        { ...good, id: 'fraction', port: 22.5 },
        { ...noPassword, id: 'no-password' },
        { ...good, id: 'numeric-name', name: 7 },
        null,
        'text',
        good,
        { ...good, id: 'top', port: 65535 },
      ]),
    );
    expect(listServers(storage).map((s) => s.id)).toEqual(['g', 'top']);
    expect(hasSavedPassword('g', storage)).toBe(false);
    expect(hasSavedPassword('nope', storage)).toBe(false);

    deleteServer('nope', storage);
    expect((storedJson(storage) as { id: string }[]).map((s) => s.id)).toEqual(['g', 'top']);
  });

  it.each(['not json', '{"id":"x"}', 'null', '"text"', ''])('storage holding %j reads as empty', (text) => {
    storage.setItem(STORAGE_KEYS.servers, text);
    expect(listServers(storage)).toEqual([]);
  });

  it('deleting removes every record with the id', async () => {
    const rec = { id: 'dup', name: 'n', host: 'h', port: 22, username: 'u', passwordEnc: 'x' };
    storage.setItem(STORAGE_KEYS.servers, JSON.stringify([rec, { ...rec, id: 'other' }, rec]));
    deleteServer('dup', storage);
    expect(listServers(storage).map((s) => s.id)).toEqual(['other']);
  });
});

describe('login methods', () => {
  const keyServer = { ...web, authMethod: 'key' as const, keyPath: '/home/me/.ssh/id_ed25519', passphrase: '口令' };

  it('writes the login fields after the old ones, and only the secrets the method uses', async () => {
    const jump = await addServer(web, storage);
    const cases = [
      [{ ...web, authMethod: 'password' as const }, ['id', 'name', 'host', 'port', 'username', 'passwordEnc']],
      [keyServer, ['id', 'name', 'host', 'port', 'username', 'passwordEnc', 'authMethod', 'keyPath', 'passphraseEnc']],
      [{ ...keyServer, passphrase: '' }, ['id', 'name', 'host', 'port', 'username', 'passwordEnc', 'authMethod', 'keyPath']],
      [{ ...web, authMethod: 'agent' as const, jumpServerId: jump.id }, ['id', 'name', 'host', 'port', 'username', 'passwordEnc', 'authMethod', 'jumpServerId']],
      [{ ...web, authMethod: 'config' as const, keyPath: '/ignored', jumpAlias: 'bastion' }, ['id', 'name', 'host', 'port', 'username', 'passwordEnc', 'authMethod', 'jumpAlias']],
    ] as const;
    for (const [input, keys] of cases) {
      await addServer(input, storage);
      const record = readStoredServers(storage)[0]!;
      expect(Object.keys(record)).toEqual(keys);
      if (input.authMethod !== 'password') expect(record.passwordEnc).toBe('');
    }
    const [configured, agent, , key] = listServers(storage);
    expect(configured).toMatchObject({ authMethod: 'config', jumpAlias: 'bastion' });
    expect(configured).not.toHaveProperty('keyPath');
    expect(agent).toMatchObject({ authMethod: 'agent', jumpServerId: jump.id });
    expect(key).toEqual({
      id: key!.id, name: 'web', host: '10.0.0.5', port: 22, username: 'deploy',
      authMethod: 'key', keyPath: '/home/me/.ssh/id_ed25519',
    });
    const keyRecord = readStoredServers(storage)[3]!;
    expect(keyRecord.passphraseEnc).not.toContain('口令');
    expect(await decryptPassphrase(keyRecord, storage)).toBe('口令');
    expect(hasSavedPassphrase(key!.id, storage)).toBe(true);
    expect(hasSavedPassword(key!.id, storage)).toBe(false);
  });

  it('an edit keeps a passphrase left empty, replaces a typed one and removes one cleared', async () => {
    const s = await addServer(keyServer, storage);
    const before = readStoredServers(storage)[0]!.passphraseEnc;
    await updateServer({ ...keyServer, id: s.id, name: 'renamed', passphrase: null }, storage);
    expect(readStoredServers(storage)[0]!.passphraseEnc).toBe(before);
    await updateServer({ ...keyServer, id: s.id, passphrase: 'new' }, storage);
    expect(await decryptPassphrase(readStoredServers(storage)[0]!, storage)).toBe('new');
    await updateServer({ ...keyServer, id: s.id, passphrase: '' }, storage);
    expect(readStoredServers(storage)[0]).not.toHaveProperty('passphraseEnc');
    expect(hasSavedPassphrase(s.id, storage)).toBe(false);
  });

  it('moving to another method drops the old secret; moving back needs a new one', async () => {
    const s = await addServer(web, storage);
    await updateServer({ ...keyServer, id: s.id, password: null }, storage);
    expect(readStoredServers(storage)[0]!.passwordEnc).toBe('');
    await updateServer({ ...web, id: s.id, authMethod: 'agent', passphrase: null }, storage);
    expect(readStoredServers(storage)[0]).not.toHaveProperty('passphraseEnc');
    await updateServer({ ...web, id: s.id, password: null }, storage);
    expect(hasSavedPassword(s.id, storage)).toBe(false);
  });

  it('a key server without its key file is refused and nothing is stored', async () => {
    await expect(addServer({ ...keyServer, keyPath: '' }, storage)).rejects.toThrow(KEY_PATH_MISSING);
    expect(listServers(storage)).toEqual([]);
  });

  it('reads a login field only with its type', () => {
    const good = { id: 'g', name: 'n', host: 'h', port: 22, username: 'u', passwordEnc: '' };
    storage.setItem(
      STORAGE_KEYS.servers,
      JSON.stringify([
        { ...good, id: 'agent', authMethod: 'agent' },
        { ...good, id: 'key', authMethod: 'key', keyPath: '/k' },
        { ...good, id: 'key-without-path', authMethod: 'key' },
        { ...good, id: 'key-empty-path', authMethod: 'key', keyPath: '' },
        { ...good, id: 'unknown-method', authMethod: 'certificate' },
        { ...good, id: 'null-method', authMethod: null },
        { ...good, id: 'numeric-jump', jumpServerId: 7 },
        { ...good, id: 'object-alias', jumpAlias: { a: 1 } },
        { ...good, id: 'numeric-passphrase', authMethod: 'key', keyPath: '/k', passphraseEnc: 1 },
      ]),
    );
    expect(listServers(storage).map((s) => s.id)).toEqual(['agent', 'key']);
  });
});

describe('encryptText / decryptText', () => {
  it('gives a fresh text each time, readable only with the same key and unaltered', async () => {
    const a = await encryptText('same', storage);
    const b = await encryptText('same', storage);
    expect(a).not.toBe(b);
    expect(base64ToBytes(a)).toHaveLength(12 + 4 + 16);
    expect(await decryptText(a, storage)).toBe('same');

    // Each failure says why; the platform's own error for a wrong key has an empty message.
    const refused = (reason: keyof typeof DECRYPT_MESSAGES) => ({
      name: 'DecryptError',
      reason,
      message: DECRYPT_MESSAGES[reason],
    });
    await expect(decryptText(a, new MemoryStorage())).rejects.toMatchObject(refused('key'));
    const bytes = base64ToBytes(a);
    bytes[bytes.length - 1]! ^= 1;
    await expect(decryptText(btoa(String.fromCharCode(...bytes)), storage)).rejects.toMatchObject(refused('key'));
    await expect(decryptText('%%%', storage)).rejects.toMatchObject(refused('encoding'));
    // Shorter than an IV and a tag: not something encryptText made.
    await expect(decryptText(btoa('0123456789abcdef'), storage)).rejects.toMatchObject(refused('encoding'));
  });

  it('two first uses at once share one key', async () => {
    const [a, b] = await Promise.all([encryptText('a', storage), encryptText('b', storage)]);
    expect(await decryptText(a, storage)).toBe('a');
    expect(await decryptText(b, storage)).toBe('b');
  });
});
