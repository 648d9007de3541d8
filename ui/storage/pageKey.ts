// Browser mode: the page's storage key is held by the backend (data folder, owner-only) and
// fetched over the authenticated socket, never kept in web storage. The page's origin is a fixed
// loopback port that any local user can serve while the backend is down; whatever the origin's
// storage holds is theirs for the reading, and a key there would open every saved password.
//
// A key the page kept in web storage before is handed over once: the backend adopts it when it
// has none, and the page then deletes its copy. When the backend already holds another key (a
// second browser profile, say), the passwords saved under the old key are encrypted again under
// the backend's before the old key goes.
import {
  base64ToBytes,
  decryptWithKey,
  encryptWithKey,
  importRawKey,
  retireStorageKey,
  type StorageKeyProvider,
} from './crypto';
import { STORAGE_KEYS, type KeyValueStorage } from './webStorage';

/** Asks the backend for the key (base64), offering the page's old one. */
export type FetchPageKey = (legacyKey: string | null) => Promise<string>;

const KEY_BYTES = 32;

async function reencryptPasswords(storage: KeyValueStorage, from: CryptoKey, to: CryptoKey) {
  const text = storage.getItem(STORAGE_KEYS.servers);
  if (!text) return;
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const record of list as Record<string, unknown>[]) {
    if (typeof record !== 'object' || record === null) continue;
    if (typeof record.passwordEnc !== 'string' || !record.passwordEnc) continue;
    try {
      record.passwordEnc = await encryptWithKey(to, await decryptWithKey(from, record.passwordEnc));
    } catch {
      // Not sealed with the old key (moved over already, or damaged): left as it is.
    }
  }
  storage.setItem(STORAGE_KEYS.servers, JSON.stringify(list));
}

/** A key provider that asks the backend once per storage, moving an old key over first. */
export function backendKeyProvider(fetchKey: FetchPageKey): StorageKeyProvider {
  const known = new WeakMap<KeyValueStorage, Promise<Uint8Array<ArrayBuffer>>>();
  const obtain = async (storage: KeyValueStorage): Promise<Uint8Array<ArrayBuffer>> => {
    const legacy = storage.getItem(STORAGE_KEYS.aesKey) || null;
    const key = await fetchKey(legacy);
    const raw = base64ToBytes(key);
    if (raw.length !== KEY_BYTES) throw new Error('the backend answered no storage key');
    if (legacy) {
      if (legacy !== key) {
        const old = base64ToBytes(legacy);
        retireStorageKey(old);
        await reencryptPasswords(storage, await importRawKey(old), await importRawKey(raw));
      }
      storage.removeItem(STORAGE_KEYS.aesKey);
    }
    return raw;
  };
  return (storage) => {
    let p = known.get(storage);
    if (!p) {
      p = obtain(storage);
      known.set(storage, p);
      // A failure (no backend yet) is not remembered: the next operation asks again.
      p.catch(() => known.delete(storage));
    }
    return p;
  };
}
