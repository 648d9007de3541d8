// The backup file: the whole content is encryptText of the compact JSON of a BackupPayload. The
// passwords inside stay encrypted as stored, and both layers use the storage key, so a backup can
// be restored only where the same key is present.
import { DecryptError, decryptText, encryptText } from './crypto';
import { isValidStoredServer, readStoredServers, writeStoredServers, type StoredServer } from './servers';
import { pageStorage, type KeyValueStorage } from './webStorage';

export const BACKUP_MAGIC = 'quon-ssh-server-backup';
export const BACKUP_VERSION = 1;

export interface BackupPayload {
  magic: typeof BACKUP_MAGIC;
  version: typeof BACKUP_VERSION;
  /** ISO 8601 UTC with milliseconds; not examined on import. */
  exportedAt: string;
  servers: StoredServer[];
}

export const BACKUP_MESSAGES = {
  notBackup: '所选文件不是有效的备份文件',
  otherKey: '备份文件是用另一台设备（另一个安装）的密钥加密的，无法在此解密（文件被改动过也会如此）',
  notJson: '备份文件内容无效',
  notObject: '备份文件格式不正确',
  unsupportedVersion: '备份文件版本不受支持',
  noServerList: '备份文件中未找到服务器清单',
  invalidServer: '备份文件中存在无效的服务器数据',
} as const;

/** The backup file content for the current list. */
export async function exportBackup(
  storage: KeyValueStorage = pageStorage(),
  now: Date = new Date(),
): Promise<string> {
  const payload: BackupPayload = {
    magic: BACKUP_MAGIC,
    version: BACKUP_VERSION,
    exportedAt: now.toISOString(),
    servers: readStoredServers(storage),
  };
  return encryptText(JSON.stringify(payload), storage);
}

/** The proposed file name, from the local date and time: quon-ssh-servers-YYYYMMDD-HHmmss.bak. */
export function backupFileName(now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const date = `${String(now.getFullYear()).padStart(4, '0')}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
  return `quon-ssh-servers-${date}-${time}.bak`;
}

/** The plaintext of a backup file, or the reason it cannot be opened here. */
async function openBackup(fileText: string, storage: KeyValueStorage): Promise<string> {
  try {
    return await decryptText(fileText.trim(), storage);
  } catch (err) {
    if (err instanceof DecryptError) {
      throw new Error(err.reason === 'key' ? BACKUP_MESSAGES.otherKey : BACKUP_MESSAGES.notBackup);
    }
    throw err;
  }
}

/**
 * The records of a backup file, in file order, after every check; the first check that fails
 * throws with its message.
 */
export async function parseBackup(
  fileText: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<StoredServer[]> {
  const plain = await openBackup(fileText, storage);
  let parsed: unknown;
  try {
    parsed = JSON.parse(plain);
  } catch {
    throw new Error(BACKUP_MESSAGES.notJson);
  }
  if (typeof parsed !== 'object' || parsed === null) throw new Error(BACKUP_MESSAGES.notObject);
  const payload = parsed as Record<string, unknown>;
  if (payload.magic !== BACKUP_MAGIC || payload.version !== BACKUP_VERSION) {
    throw new Error(BACKUP_MESSAGES.unsupportedVersion);
  }
  const servers = payload.servers;
  if (!Array.isArray(servers)) throw new Error(BACKUP_MESSAGES.noServerList);
  if (!servers.every(isValidStoredServer)) throw new Error(BACKUP_MESSAGES.invalidServer);
  return servers;
}

/** Checks a backup file and tells how many servers it holds; storage is not changed. */
export async function readBackup(
  fileText: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<number> {
  return (await parseBackup(fileText, storage)).length;
}

/**
 * Replaces the whole stored list by the backup's records (same ids, same passwordEnc, any further
 * keys kept) and tells how many there are.
 */
export async function restoreBackup(
  fileText: string,
  storage: KeyValueStorage = pageStorage(),
): Promise<number> {
  const servers = await parseBackup(fileText, storage);
  writeStoredServers(servers, storage);
  return servers.length;
}
