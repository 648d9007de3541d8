// Password and backup encryption: AES-256-GCM under the one storage key of the page, kept as
// base64 under "quonSsh:aesKey:v1". A ciphertext text is base64(IV (12 bytes) || ciphertext || tag
// (16 bytes)). A ciphertext that cannot be opened fails with a `DecryptError` that says why: the
// platform's own errors say nothing a person can use (WebCrypto's failed decryption is a
// DOMException whose message is empty).
import { STORAGE_KEYS, pageStorage, type KeyValueStorage } from './webStorage';

const KEY_BYTES = 32;
const IV_BYTES = 12;
const TAG_BYTES = 16;

export const DECRYPT_MESSAGES = {
  encoding: '密文格式无效',
  // AES-GCM cannot tell a foreign key from altered bytes: the tag fails either way.
  key: '无法解密：数据是用另一台设备（另一个安装）的密钥加密的，或已被改动',
} as const;

/** A ciphertext that could not be opened: not our encoding, or sealed under another key. */
export class DecryptError extends Error {
  constructor(readonly reason: keyof typeof DECRYPT_MESSAGES) {
    super(DECRYPT_MESSAGES[reason]);
    this.name = 'DecryptError';
  }
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  // In slices: spreading a large array into fromCharCode overflows the call stack.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/**
 * The raw storage key, made and stored on first use. Reading, making and storing happen without a
 * pause in between, so two operations started together cannot each make a key of their own (the
 * second would make the first one's ciphertext unreadable).
 */
function rawStorageKey(storage: KeyValueStorage): Uint8Array<ArrayBuffer> {
  const stored = storage.getItem(STORAGE_KEYS.aesKey);
  if (stored) return base64ToBytes(stored);
  const fresh = crypto.getRandomValues(new Uint8Array(KEY_BYTES));
  storage.setItem(STORAGE_KEYS.aesKey, bytesToBase64(fresh));
  return fresh;
}

/** Where the raw storage key comes from when not from web storage (browser mode: ./pageKey). */
export type StorageKeyProvider = (storage: KeyValueStorage) => Promise<Uint8Array<ArrayBuffer>>;

let provider: StorageKeyProvider | null = null;

/** Takes the storage key from `p` from now on; null goes back to web storage. */
export function setStorageKeyProvider(p: StorageKeyProvider | null): void {
  provider = p;
}

export function importRawKey(raw: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

/** The storage key for AES-GCM, not extractable. */
export async function loadStorageKey(storage: KeyValueStorage = pageStorage()): Promise<CryptoKey> {
  const raw = provider ? await provider(storage) : rawStorageKey(storage);
  return importRawKey(raw);
}

/** Encrypts `text` (as UTF-8) under the storage key with a fresh IV. */
export async function encryptText(
  text: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<string> {
  return encryptWithKey(await loadStorageKey(storage), text);
}

export async function encryptWithKey(key: CryptoKey, text: string): Promise<string> {
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(
    await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(text)),
  );
  const out = new Uint8Array(IV_BYTES + sealed.length);
  out.set(iv);
  out.set(sealed, IV_BYTES);
  return bytesToBase64(out);
}

/**
 * The text that `encryptText` sealed; the tag is checked. Fails with a `DecryptError`. A text
 * sealed under a key this page has since retired (moved to the backend's key, ./pageKey) still
 * opens: an operation may have read it just before the move.
 */
export async function decryptText(
  encoded: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<string> {
  const key = await loadStorageKey(storage);
  try {
    return await decryptWithKey(key, encoded);
  } catch (err) {
    if (!(err instanceof DecryptError) || err.reason !== 'key') throw err;
    for (const raw of retired) {
      try {
        return await decryptWithKey(await importRawKey(raw), encoded);
      } catch {
        // Not this one either.
      }
    }
    throw err;
  }
}

const retired: Uint8Array<ArrayBuffer>[] = [];

/** A key replaced during this page's life; decryption falls back to it. */
export function retireStorageKey(raw: Uint8Array<ArrayBuffer>): void {
  retired.push(raw);
}

/** Opens a sealed text with the given key. Fails with a `DecryptError`. */
export async function decryptWithKey(key: CryptoKey, encoded: string): Promise<string> {
  let bytes: Uint8Array<ArrayBuffer>;
  try {
    bytes = base64ToBytes(encoded);
  } catch {
    throw new DecryptError('encoding');
  }
  if (bytes.length < IV_BYTES + TAG_BYTES) throw new DecryptError('encoding');
  let plain: ArrayBuffer;
  try {
    plain = await crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: bytes.subarray(0, IV_BYTES) },
      key,
      bytes.subarray(IV_BYTES),
    );
  } catch (err) {
    // The one failure decrypt has for a well-formed input: the tag did not match.
    if (err instanceof Error && err.name === 'OperationError') throw new DecryptError('key');
    throw err;
  }
  return new TextDecoder().decode(plain);
}
