// The page's server list, kept in web storage under "quonSsh:servers:v1" as a JSON array of
// StoredServer records with each password encrypted by encryptText. Nothing is cached: every
// operation reads the list afresh and writes it back whole after a change. The backend keeps no
// copy; to connect, the page decrypts the password and passes it along.
import { decryptText, encryptText } from './crypto';
import { STORAGE_KEYS, pageStorage, type KeyValueStorage } from './webStorage';

export interface StoredServer {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  passwordEnc: string;
}

/** A server as the rest of the page sees it: no password. */
export interface ServerSummary {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
}

export interface NewServer {
  name: string;
  host: string;
  port: number;
  username: string;
  password: string;
}

export interface ServerUpdate {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  /** A new password; left out (or null) keeps the stored one. An empty text is a password. */
  password?: string | null;
}

export const SERVER_NOT_FOUND = '服务器配置不存在';

/** All six fields with their types, and a port that is an integer from 1 to 65535. */
export function isValidStoredServer(v: unknown): v is StoredServer {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return (
    typeof r.id === 'string' &&
    typeof r.name === 'string' &&
    typeof r.host === 'string' &&
    typeof r.port === 'number' &&
    Number.isInteger(r.port) &&
    r.port >= 1 &&
    r.port <= 65535 &&
    typeof r.username === 'string' &&
    typeof r.passwordEnc === 'string'
  );
}

export function summaryOf(r: StoredServer): ServerSummary {
  return { id: r.id, name: r.name, host: r.host, port: r.port, username: r.username };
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

// The list operations below encrypt first and then read, change and write the list without a
// pause in between, so that two operations running together never overwrite each other's change.

/** Adds a server at the front of the list. */
export async function addServer(
  input: NewServer,
  storage: KeyValueStorage = pageStorage(),
): Promise<ServerSummary> {
  const passwordEnc = await encryptText(input.password, storage);
  const record: StoredServer = {
    id: crypto.randomUUID(),
    name: input.name,
    host: input.host,
    port: input.port,
    username: input.username,
    passwordEnc,
  };
  const list = readStoredServers(storage);
  list.unshift(record);
  writeStoredServers(list, storage);
  return summaryOf(record);
}

/** Replaces server `input.id` in place; without a password the stored ciphertext is kept as is. */
export async function updateServer(
  input: ServerUpdate,
  storage: KeyValueStorage = pageStorage(),
): Promise<ServerSummary> {
  const newPasswordEnc =
    input.password === undefined || input.password === null
      ? null
      : await encryptText(input.password, storage);
  const list = readStoredServers(storage);
  const index = list.findIndex((r) => r.id === input.id);
  if (index < 0) throw new Error(SERVER_NOT_FOUND);
  const record: StoredServer = {
    id: input.id,
    name: input.name,
    host: input.host,
    port: input.port,
    username: input.username,
    passwordEnc: newPasswordEnc ?? list[index]!.passwordEnc,
  };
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
