// Uploads into the working directory of the user's remote shell: each file goes over SFTP to
// "/tmp" under a hidden temporary name, then a command typed into the shell moves it to where the
// user stands. These are the rules; the view supplies the calls and the widget.
import { errorText, type UploadProgressEvent, type UploadResult, type UploadSource } from '../api';
import { STORAGE_KEYS, type KeyValueStorage } from '../storage/webStorage';
import { colorLine } from './lines';
import { climbsOut, normalizeRelativePath } from './markerCommands';
import { climbingPathText } from './markers';
import {
  CANCELLED,
  CANCELLING,
  isCancelledFailure,
  removeTemp,
  type TransferCancel,
} from './transferCancel';

export const NOT_CONNECTED = '当前 SSH 会话未连接';

export interface UploadCardState {
  visible: boolean;
  fileName: string;
  remoteDir: string;
  percent: number;
  bytesSent: number;
  totalBytes: number;
  currentIndex: number;
  totalCount: number;
  status: string;
  message: string;
  /** 取消 was pressed; the flow stops at its next step. */
  cancelling: boolean;
}

export function hiddenUploadCard(): UploadCardState {
  return {
    visible: false,
    fileName: '',
    remoteDir: '',
    percent: 0,
    bytesSent: 0,
    totalBytes: 0,
    currentIndex: 0,
    totalCount: 0,
    status: 'starting',
    message: '',
    cancelling: false,
  };
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "512 B", "1.50 KB", "12.3 MB", "150 GB". */
export function formatBytes(n: number): string {
  if (!(n >= 1024)) return `${Math.max(0, Math.floor(n || 0))} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

/** ".quon-upload-{transfer id}-{name}", the name reduced to characters safe in any shell. */
export function tempUploadName(transferId: string, name: string): string {
  return `.quon-upload-${transferId}-${name.replace(/[^A-Za-z0-9._-]/g, '_')}`;
}

/**
 * The folder of a picked file, to open the picker there next time; empty for a bare name. Joined
 * with the separator the path itself uses, so the folder is a real one on Windows and POSIX alike.
 */
export function lastDirOf(path: string): string {
  const parts = path.split(/[/\\]/);
  if (parts.length <= 1) return '';
  const sep = path.lastIndexOf('\\') > path.lastIndexOf('/') ? '\\' : '/';
  const dir = parts.slice(0, -1).join(sep);
  return dir === '' ? sep : dir;
}

const TEMP_PREFIX = /^\.quon-upload-[0-9a-fA-F-]{36}-/;

/** The file's own name in a progress event, which names the temporary file in "/tmp". */
export function uploadDisplayName(eventName: string): string {
  return eventName.replace(TEMP_PREFIX, '');
}

/**
 * Takes one "ssh-upload-progress" event into the card. The card keeps the relative path the batch
 * gave it: the event only knows the temporary name.
 */
export function applyUploadProgress(card: UploadCardState, ev: UploadProgressEvent): void {
  const sent = Number(ev.bytesSent) || 0;
  const total = Number(ev.totalBytes) || 0;
  card.visible = true;
  if (!card.fileName) card.fileName = uploadDisplayName(String(ev.fileName ?? ''));
  card.bytesSent = sent;
  card.totalBytes = total;
  card.status = ev.status;
  if (total > 0) card.percent = Math.min(100, Math.round((sent / total) * 100));
  else card.percent = ev.status === 'completed' ? 100 : 0;
  if (card.cancelling) card.message = CANCELLING;
  else
    card.message =
      ev.status === 'completed'
        ? '上传完成'
        : ev.message || `${formatBytes(sent)} / ${formatBytes(total)}`;
}

export interface UploadDeps {
  canTransfer(): boolean;
  expand(paths: string[]): Promise<UploadSource[]>;
  /** Uploads to "/tmp" under `remoteName`. */
  upload(transferId: string, localPath: string, remoteName: string): Promise<UploadResult>;
  /** Moves the written file into the shell's working directory (the marker protocol). */
  move(writtenFile: string, relativePath: string, expectedSize: number): Promise<unknown>;
  /** Runs a command in the user's shell (the marker protocol); resolves with its status. */
  runShell(command: string): Promise<unknown>;
  /** The batch's 取消 button; `begin`/`end` bracket each file's transfer. */
  cancel: TransferCancel;
  newId(): string;
  write(text: string): void;
  card: UploadCardState;
  hideDropHint(): void;
  hideCardAfter(ms: number): void;
}

export interface UploadSummary {
  ok: number;
  failed: number;
  /** Stopped by 取消 before every file was done. */
  cancelled?: boolean;
}

/** Uploads `paths` (files or folders) one file after the other. */
export async function runUploadBatch(
  paths: readonly string[],
  d: UploadDeps,
): Promise<UploadSummary> {
  const none = { ok: 0, failed: 0 };
  if (!d.canTransfer()) return none;
  let sources: UploadSource[];
  try {
    sources = await d.expand(paths.filter((p) => p));
  } catch (e) {
    d.write(colorLine(['red'], `[upload] ${errorText(e)}`, true, true));
    return none;
  }
  const items = (sources ?? [])
    .map((s) => ({
      localPath: s?.localPath ?? '',
      relative: normalizeRelativePath(s?.relativePath ?? ''),
    }))
    .filter((s) => s.localPath && s.relative);
  if (items.length === 0) {
    d.write(colorLine(['yellow'], '[upload] 未检测到可上传的文件。', true, true));
    return none;
  }

  d.hideDropHint();
  const n = items.length;
  let ok = 0;
  let failed = 0;
  let cancelled = false;
  for (const [index, item] of items.entries()) {
    // 取消 between two files: the rest is not sent.
    if (d.cancel.requested) {
      cancelled = true;
      break;
    }
    const i = index + 1;
    const name = item.relative.split('/').pop() ?? item.relative;
    const transferId = d.newId();
    Object.assign(d.card, {
      visible: true,
      fileName: item.relative,
      remoteDir: './',
      percent: 0,
      bytesSent: 0,
      totalBytes: 0,
      currentIndex: i,
      totalCount: n,
      status: 'starting',
      message: '准备上传...',
      cancelling: false,
    });
    const count = n > 1 ? ` (${i}/${n})` : '';
    d.write(colorLine(['cyan'], `[upload] ${item.relative} -> 当前目录${count}`, true, true));
    try {
      // Refused before anything is sent: the move would write outside the working directory.
      if (climbsOut(item.relative)) throw new Error(climbingPathText(item.relative));
      d.cancel.begin(transferId);
      let result: UploadResult;
      try {
        result = await d.upload(transferId, item.localPath, tempUploadName(transferId, name));
      } finally {
        d.cancel.end();
      }
      if (d.cancel.requested) {
        // The file arrived before the backend heard the cancel: it is not moved, and its
        // temporary copy goes.
        await removeTemp(d, result.remotePath, 'upload');
        cancelled = true;
        break;
      }
      Object.assign(d.card, { status: 'progress', percent: 100, message: '正在写入当前目录...' });
      // Once typed, the move runs to its end; a cancel now stops the batch after it.
      await d.move(result.remotePath, item.relative, d.card.totalBytes);
      Object.assign(d.card, { status: 'completed', message: '上传完成' });
      d.write(colorLine(['green'], `[upload] 已完成：./${item.relative}`, false, true));
      ok++;
    } catch (e) {
      const text = errorText(e);
      // The backend stopped the transfer and removed its partial file.
      if (d.cancel.requested && isCancelledFailure(text)) {
        cancelled = true;
        break;
      }
      failed++;
      Object.assign(d.card, { status: 'error', message: text });
      d.write(colorLine(['red'], `[upload] 上传失败：${text}`, false, true));
    }
  }
  // A cancel that came while the last file was being moved stopped nothing: the batch is done.

  if (cancelled) {
    Object.assign(d.card, { status: 'cancelled', message: CANCELLED, cancelling: false });
    d.write(colorLine(['yellow'], `[upload] ${CANCELLED}`, false, true));
    d.hideCardAfter(1200);
    return { ok, failed, cancelled };
  }
  if (failed === 0) {
    d.hideCardAfter(1200);
    if (n > 1) d.write(colorLine(['green'], `[upload] 本次共完成 ${ok}/${n} 个文件。`, false, true));
  } else {
    d.hideCardAfter(2600);
    d.write(
      colorLine(['yellow'], `[upload] 本次完成 ${ok}/${n} 个文件，失败 ${failed} 个。`, false, true),
    );
  }
  return { ok, failed };
}

export interface PickerDeps {
  canTransfer(): boolean;
  storage: KeyValueStorage;
  pick(defaultDir: string | null): Promise<string[] | null>;
  upload(paths: string[]): Promise<unknown>;
  warn(message: string): void;
  error(message: string): void;
}

/** The pane's upload button: pick files (starting in the remembered folder) and upload them. */
export async function uploadFromPicker(d: PickerDeps): Promise<void> {
  if (!d.canTransfer()) {
    d.warn(NOT_CONNECTED);
    return;
  }
  let chosen: string[] | null;
  try {
    chosen = await d.pick(d.storage.getItem(STORAGE_KEYS.uploadLastDir) || null);
  } catch (e) {
    d.error(`选择文件失败：${errorText(e)}`);
    return;
  }
  if (!chosen || chosen.length === 0) return;
  const dir = lastDirOf(chosen[0] ?? '');
  if (dir) d.storage.setItem(STORAGE_KEYS.uploadLastDir, dir);
  await d.upload(chosen);
}
