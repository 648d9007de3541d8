// The page's server list, kept in web storage under "quonSsh:servers:v1" as a JSON array of
// StoredServer records with each password encrypted by encryptText. Nothing is cached: every
// operation reads the list afresh and writes it back whole after a change. The backend keeps no
// copy; to connect, the page decrypts the password and passes it along.
//
// A record without `authMethod` is a password server, exactly as every record was before logins
// by key, agent and OpenSSH config alias existed. A password server is still written without the
// newer keys, so an older page reads it unchanged. A key is referenced by its path only: the key
// itself never enters the list or a backup.
import { decryptText, encryptText } from './crypto';
import { STORAGE_KEYS, pageStorage, type KeyValueStorage } from './webStorage';

export const AUTH_METHODS = ['password', 'key', 'agent', 'config'] as const;
export type AuthMethod = (typeof AUTH_METHODS)[number];

export interface StoredServer {
  id: string;
  name: string;
  /** For "config": the ~/.ssh/config Host alias. */
  host: string;
  /** For "config": kept but not passed to ssh (the alias decides). */
  port: number;
  username: string;
  /** Empty for the methods that take no password. */
  passwordEnc: string;
  /** Absent: "password". */
  authMethod?: AuthMethod;
  /** "key": the private key file's local path. */
  keyPath?: string;
  /** "key": the key's passphrase, encrypted like the password; absent or empty: none. */
  passphraseEnc?: string;
  /** Another saved server to go through (its own jump makes a chain). */
  jumpServerId?: string;
  /** Instead of a saved server: a ~/.ssh/config alias as the first jump. */
  jumpAlias?: string;
}

/** How a server logs in, without its secrets. */
export interface LoginSettings {
  authMethod?: AuthMethod;
  keyPath?: string;
  jumpServerId?: string;
  jumpAlias?: string;
}

/** A server as the rest of the page sees it: no password, no passphrase. */
export interface ServerSummary extends LoginSettings {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
}

export interface NewServer extends LoginSettings {
  name: string;
  host: string;
  port: number;
  username: string;
  /** Stored for "password" only. */
  password: string;
  /** "key" only; empty: none. */
  passphrase?: string;
}

export interface ServerUpdate extends LoginSettings {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  /** A new password; left out (or null) keeps the stored one. An empty text is a password. */
  password?: string | null;
  /** A new passphrase; left out (or null) keeps the stored one. An empty text removes it. */
  passphrase?: string | null;
}

export const SERVER_NOT_FOUND = '服务器配置不存在';
export const KEY_PATH_MISSING = '请选择私钥文件';

const OPTIONAL_TEXTS = ['keyPath', 'passphraseEnc', 'jumpServerId', 'jumpAlias'] as const;

/**
 * All six fields with their types, and a port that is an integer from 1 to 65535. The login
 * fields may be absent; present, they have their types, and a key server names its key file.
 */
export function isValidStoredServer(v: unknown): v is StoredServer {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  const basic =
    typeof r.id === 'string' &&
    typeof r.name === 'string' &&
    typeof r.host === 'string' &&
    typeof r.port === 'number' &&
    Number.isInteger(r.port) &&
    r.port >= 1 &&
    r.port <= 65535 &&
    typeof r.username === 'string' &&
    typeof r.passwordEnc === 'string';
  if (!basic) return false;
  if (r.authMethod !== undefined && !(AUTH_METHODS as readonly unknown[]).includes(r.authMethod)) {
    return false;
  }
  if (OPTIONAL_TEXTS.some((k) => r[k] !== undefined && typeof r[k] !== 'string')) return false;
  return r.authMethod !== 'key' || (typeof r.keyPath === 'string' && r.keyPath !== '');
}

export function authMethodOf(r: LoginSettings): AuthMethod {
  return r.authMethod ?? 'password';
}

/** The login settings a record holds, with no key for what it leaves out. */
function loginSettingsOf(r: LoginSettings): LoginSettings {
  const method = authMethodOf(r);
  return {
    ...(method !== 'password' ? { authMethod: method } : {}),
    ...(method === 'key' && r.keyPath ? { keyPath: r.keyPath } : {}),
    ...(r.jumpServerId
      ? { jumpServerId: r.jumpServerId }
      : r.jumpAlias
        ? { jumpAlias: r.jumpAlias }
        : {}),
  };
}

export function summaryOf(r: StoredServer): ServerSummary {
  return {
    id: r.id,
    name: r.name,
    host: r.host,
    port: r.port,
    username: r.username,
    ...loginSettingsOf(r),
  };
}

/**
 * The valid stored records, in order. Missing or malformed data reads as an empty list and
 * invalid records are dropped; the next write then leaves them out.
 */
export function readStoredServers(storage: KeyValueStorage = pageStorage()): StoredServer[] {
  const text = storage.getItem(STORAGE_KEYS.servers);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isValidStoredServer) : [];
}

/** Replaces the whole stored list. */
export function writeStoredServers(
  list: readonly StoredServer[],
  storage: KeyValueStorage = pageStorage(),
): void {
  storage.setItem(STORAGE_KEYS.servers, JSON.stringify(list));
}

export function listServers(storage: KeyValueStorage = pageStorage()): ServerSummary[] {
  return readStoredServers(storage).map(summaryOf);
}

/** The decrypted password of server `id`. */
export async function getServerPassword(
  id: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<string> {
  const record = readStoredServers(storage).find((r) => r.id === id);
  if (!record) throw new Error(SERVER_NOT_FOUND);
  return decryptText(record.passwordEnc, storage);
}

export function hasSavedPassword(id: string, storage: KeyValueStorage = pageStorage()): boolean {
  const record = readStoredServers(storage).find((r) => r.id === id);
  return record !== undefined && record.passwordEnc !== '';
}

/** Whether server `id` is a key server with a saved passphrase. */
export function hasSavedPassphrase(id: string, storage: KeyValueStorage = pageStorage()): boolean {
  const record = readStoredServers(storage).find((r) => r.id === id);
  return record !== undefined && authMethodOf(record) === 'key' && !!record.passphraseEnc;
}

/** The decrypted passphrase of a key server's key; '' when it has none. */
export async function decryptPassphrase(
  record: StoredServer,
  storage: KeyValueStorage = pageStorage(),
): Promise<string> {
  if (authMethodOf(record) !== 'key' || !record.passphraseEnc) return '';
  return decryptText(record.passphraseEnc, storage);
}

/**
 * A record with its keys in the order the page writes them; only the secrets its method uses are
 * kept (a server moved from password to key drops its password).
 */
function buildRecord(
  id: string,
  input: NewServer | ServerUpdate,
  passwordEnc: string,
  passphraseEnc: string,
): StoredServer {
  const login = loginSettingsOf(input);
  const method = authMethodOf(login);
  // Such a record would not count as valid and would vanish at the next read.
  if (method === 'key' && !login.keyPath) throw new Error(KEY_PATH_MISSING);
  const record: StoredServer = {
    id,
    name: input.name,
    host: input.host,
    port: input.port,
    username: input.username,
    passwordEnc: method === 'password' ? passwordEnc : '',
  };
  if (login.authMethod) record.authMethod = login.authMethod;
  if (login.keyPath) record.keyPath = login.keyPath;
  if (method === 'key' && passphraseEnc) record.passphraseEnc = passphraseEnc;
  if (login.jumpServerId) record.jumpServerId = login.jumpServerId;
  if (login.jumpAlias) record.jumpAlias = login.jumpAlias;
  return record;
}

const encryptIfText = (text: string | null | undefined, storage: KeyValueStorage) =>
  typeof text === 'string' && text !== '' ? encryptText(text, storage) : Promise.resolve('');

// The list operations below encrypt first and then read, change and write the list without a
// pause in between, so that two operations running together never overwrite each other's change.

/** Adds a server at the front of the list. */
export async function addServer(
  input: NewServer,
  storage: KeyValueStorage = pageStorage(),
): Promise<ServerSummary> {
  const method = authMethodOf(input);
  const passwordEnc = method === 'password' ? await encryptText(input.password, storage) : '';
  const passphraseEnc = method === 'key' ? await encryptIfText(input.passphrase, storage) : '';
  const record = buildRecord(crypto.randomUUID(), input, passwordEnc, passphraseEnc);
  const list = readStoredServers(storage);
  list.unshift(record);
  writeStoredServers(list, storage);
  return summaryOf(record);
}

/**
 * Replaces server `input.id` in place; without a password (or passphrase) the stored ciphertext
 * is kept as is.
 */
export async function updateServer(
  input: ServerUpdate,
  storage: KeyValueStorage = pageStorage(),
): Promise<ServerSummary> {
  const method = authMethodOf(input);
  const keepPassword = input.password === undefined || input.password === null;
  const keepPassphrase = input.passphrase === undefined || input.passphrase === null;
  const newPasswordEnc =
    method === 'password' && !keepPassword ? await encryptText(input.password!, storage) : null;
  const newPassphraseEnc =
    method === 'key' && !keepPassphrase ? await encryptIfText(input.passphrase, storage) : null;
  const list = readStoredServers(storage);
  const index = list.findIndex((r) => r.id === input.id);
  if (index < 0) throw new Error(SERVER_NOT_FOUND);
  const old = list[index]!;
  const oldPassphraseEnc = authMethodOf(old) === 'key' ? (old.passphraseEnc ?? '') : '';
  const record = buildRecord(
    input.id,
    input,
    newPasswordEnc ?? old.passwordEnc,
    newPassphraseEnc ?? oldPassphraseEnc,
  );
  list[index] = record;
  writeStoredServers(list, storage);
  return summaryOf(record);
}

/** Removes every server with `id`; an unknown id is no error. */
export function deleteServer(id: string, storage: KeyValueStorage = pageStorage()): void {
  writeStoredServers(
    readStoredServers(storage).filter((r) => r.id !== id),
    storage,
  );
}
