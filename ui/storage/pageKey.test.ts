import { afterEach, describe, expect, it } from 'vitest';
import { bytesToBase64, decryptText, encryptText, setStorageKeyProvider } from './crypto';
import { backendKeyProvider } from './pageKey';
import { addServer, getServerPassword, readStoredServers } from './servers';
import { MemoryStorage, STORAGE_KEYS } from './webStorage';

const KEY_A = bytesToBase64(new Uint8Array(32).fill(1));
const KEY_B = bytesToBase64(new Uint8Array(32).fill(2));

/** The backend's side: keeps the first key it is offered, or makes one. */
function backend(held: string | null) {
  const offers: (string | null)[] = [];
  return {
    offers,
    fetch: async (legacy: string | null) => {
      offers.push(legacy);
      held ??= legacy ?? KEY_B;
      return held;
    },
  };
}

afterEach(() => setStorageKeyProvider(null));

describe('storage key held by the backend', () => {
  it('never puts a key into web storage and asks the backend once', async () => {
    const storage = new MemoryStorage();
    const b = backend(null);
    setStorageKeyProvider(backendKeyProvider(b.fetch));
    const a = await addServer({ name: 'a', host: 'h', port: 22, username: 'u', password: 'pw-a' }, storage);
    await addServer({ name: 'b', host: 'h', port: 22, username: 'u', password: 'pw-b' }, storage);
    expect(storage.getItem(STORAGE_KEYS.aesKey)).toBeNull();
    expect(b.offers).toEqual([null]);
    expect(await getServerPassword(a.id, storage)).toBe('pw-a');
  });

  it.each([
    ['the backend has none: it adopts the old key', null],
    ['the backend holds another key: passwords are sealed again under it', KEY_B],
  ])('an old key in web storage is moved over: %s', async (_name, held) => {
    const storage = new MemoryStorage();
    storage.setItem(STORAGE_KEYS.aesKey, KEY_A);
    const old = await addServer({ name: 'a', host: 'h', port: 22, username: 'u', password: '旧密码' }, storage);
    const b = backend(held);
    setStorageKeyProvider(backendKeyProvider(b.fetch));
    expect(await getServerPassword(old.id, storage)).toBe('旧密码');
    expect(b.offers).toEqual([KEY_A]);
    expect(storage.getItem(STORAGE_KEYS.aesKey)).toBeNull();
    // Sealed under the backend's key now: it opens with that key alone.
    const probe = new MemoryStorage();
    probe.setItem(STORAGE_KEYS.aesKey, held ?? KEY_A);
    setStorageKeyProvider(null);
    expect(await decryptText(readStoredServers(storage)[0]!.passwordEnc, probe)).toBe('旧密码');
  });

  it('a failed request is asked again by the next operation', async () => {
    const storage = new MemoryStorage();
    let fail = true;
    setStorageKeyProvider(
      backendKeyProvider(async () => {
        if (fail) throw new Error('get_server_list: backend connection closed');
        return KEY_B;
      }),
    );
    await expect(encryptText('x', storage)).rejects.toThrow('backend connection closed');
    fail = false;
    expect(await decryptText(await encryptText('x', storage), storage)).toBe('x');
  });
});
