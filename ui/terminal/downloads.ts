// Downloads from the user's remote shell: the chosen path is packed into a .tar.gz beside it by a
// command typed into the shell, then the backend fetches and unpacks the archive. These are the
// rules; the view supplies the calls and the widgets.
import { errorText, type DownloadProgressEvent, type DownloadResult } from '../api';
import { childPath, splitSourcePath, type PackReply } from './markerCommands';
import { colorLine } from './lines';
import {
  CANCELLED,
  CANCELLING,
  isCancelledFailure,
  removeTemp,
  type TransferCancel,
} from './transferCancel';
import { formatBytes } from './uploads';

export interface DownloadCardState {
  visible: boolean;
  remoteSource: string;
  percent: number;
  bytesReceived: number;
  totalBytes: number;
  status: string;
  message: string;
  localDir: string;
  /** 取消 was pressed; the flow stops at its next step. */
  cancelling: boolean;
}

export function hiddenDownloadCard(): DownloadCardState {
  return {
    visible: false,
    remoteSource: '',
    percent: 0,
    bytesReceived: 0,
    totalBytes: 0,
    status: 'starting',
    message: '',
    localDir: '',
    cancelling: false,
  };
}

/** Takes one "ssh-download-progress" event into the card. */
export function applyDownloadProgress(card: DownloadCardState, ev: DownloadProgressEvent): void {
  const received = Number(ev.bytesReceived) || 0;
  const total = Number(ev.totalBytes) || 0;
  card.visible = true;
  card.bytesReceived = received;
  card.totalBytes = total;
  card.status = ev.status;
  if (total > 0) card.percent = Math.min(100, Math.round((received / total) * 100));
  else card.percent = ev.status === 'completed' ? 100 : 0;
  if (card.cancelling) card.message = CANCELLING;
  else if (ev.status === 'extracting') card.message = ev.message || '正在解压到目标目录...';
  else if (ev.status === 'completed') card.message = '下载完成';
  else card.message = ev.message || `${formatBytes(received)} / ${formatBytes(total)}`;
}

export const SOURCE_MISSING = '远程源路径不存在';
export const PACK_FAILED = '远端打包失败，请确认当前 shell 权限';

/** The failure a packing reply stands for, or null when the archive is there to fetch. */
export function packFailure(reply: PackReply): string | null {
  if (reply.status !== 0) return reply.status === 11 ? SOURCE_MISSING : PACK_FAILED;
  const stat = reply.listing || '-';
  if (!reply.exists || !reply.archivePath) {
    return `远端打包完成但临时文件不存在，已改用源文件同目录写入（stat=${stat}），请重试`;
  }
  if (!(reply.size > 0)) {
    return `远端打包完成但临时文件为空（stat=${stat}），请检查磁盘空间与目录权限后重试`;
  }
  return null;
}

/** The last part of a path as `basename` gives it: the one name every entry of the archive has. */
export function sourceNameOf(path: string): string {
  return splitSourcePath(path).name;
}

const ARCHIVE_NAME = /^\.quon-download-[A-Za-z0-9-]+\.tar\.gz$/;

/**
 * The archive a packing reply names, beside `sourcePath` in the page's own text of its folder:
 * the shell's copy came through the terminal, which writes a newline in a folder's name as CR LF.
 */
export function archiveOf(sourcePath: string, reply: PackReply): string {
  const name = reply.archivePath.slice(reply.archivePath.lastIndexOf('/') + 1);
  if (!ARCHIVE_NAME.test(name)) return reply.archivePath;
  return childPath(splitSourcePath(sourcePath).parent, name);
}

/** Whether the packing left an archive beside the source, complete or not. */
function archiveMade(reply: PackReply): boolean {
  return reply.exists || (reply.listing !== '' && reply.listing !== '-');
}

function usableSourceName(name: string): boolean {
  return name !== '' && name !== '/' && name !== '.' && name !== '..';
}

export interface DownloadDeps {
  /** The chosen local folder, or null when the choice was cancelled. */
  pickDir(): Promise<string | null>;
  pack(sourcePath: string): Promise<PackReply>;
  /** `sourceName`: the only top-level name the backend lets the archive unpack. */
  download(
    transferId: string,
    remotePath: string,
    localDir: string,
    sourceName: string,
  ): Promise<DownloadResult>;
  newId(): string;
  /** Runs a command in the user's shell (the marker protocol); resolves with its status. */
  runShell(command: string): Promise<unknown>;
  /** The download's 取消 button; `begin`/`end` bracket the backend transfer. */
  cancel: TransferCancel;
  write(text: string): void;
  card: DownloadCardState;
  hideCardAfter(ms: number): void;
  /** The browser dialog: closed while the folder is chosen, back when there is none. */
  closeBrowser(): void;
  reopenBrowser(): void;
  /** Shown in the browser when no path was typed. */
  setBrowserError(text: string): void;
  error(message: string): void;
}

/** 'cancelled': the folder choice was cancelled; 'stopped': the 取消 button stopped it. */
export type DownloadOutcome = 'no-path' | 'cancelled' | 'completed' | 'failed' | 'stopped';

function cancelledDownload(d: DownloadDeps): DownloadOutcome {
  Object.assign(d.card, { status: 'cancelled', message: CANCELLED, cancelling: false });
  d.write(colorLine(['yellow'], `[download] ${CANCELLED}`, false, true));
  d.hideCardAfter(1600);
  return 'stopped';
}

/**
 * "下一步": downloads `path` into a folder the user picks. The path is used as given: the browser
 * has already trimmed what was typed, and a listed name keeps its blanks.
 */
export async function runDownload(path: string, d: DownloadDeps): Promise<DownloadOutcome> {
  if (path === '') {
    d.setBrowserError('请输入要下载的远程路径');
    return 'no-path';
  }
  const sourceName = sourceNameOf(path);
  if (!usableSourceName(sourceName)) {
    d.setBrowserError(`无法下载「${path}」，请选择具体的文件或文件夹`);
    return 'no-path';
  }
  d.closeBrowser();
  let localDir: string | null;
  try {
    localDir = await d.pickDir();
  } catch (e) {
    d.error(`选择目标目录失败：${errorText(e)}`);
    d.reopenBrowser();
    return 'cancelled';
  }
  if (!localDir) {
    d.reopenBrowser();
    return 'cancelled';
  }

  const transferId = d.newId();
  Object.assign(d.card, {
    visible: true,
    remoteSource: path,
    percent: 0,
    bytesReceived: 0,
    totalBytes: 0,
    status: 'starting',
    message: '正在远端打包...',
    localDir,
    cancelling: false,
  });
  d.write(colorLine(['cyan'], `[download] ${path} -> ${localDir}`, true, true));
  // The archive beside the source once the packing made one: whatever ends the download, it goes.
  let archive = '';
  try {
    const reply = await d.pack(path);
    if (archiveMade(reply)) archive = archiveOf(path, reply);
    // Packing runs in the shell to its end; a cancel meanwhile stops before the fetch, and the
    // archive made for it goes.
    if (d.cancel.requested) {
      await removeTemp(d, archive, 'download');
      return cancelledDownload(d);
    }
    const failure = packFailure(reply);
    // A plain text, so the card and the line show it without an "Error: " in front.
    if (failure) throw failure;
    Object.assign(d.card, { status: 'progress', message: '正在下载到本地...' });
    d.write(colorLine(['dim'], `[download] pack ok path=${archive} size=${reply.size} bytes`));
    d.cancel.begin(transferId);
    let result: DownloadResult;
    try {
      result = await d.download(transferId, archive, localDir, sourceName);
    } finally {
      d.cancel.end();
    }
    // A cancel that came after the last chunk found it unpacked already: it is complete.
    Object.assign(d.card, { status: 'completed', percent: 100, message: '下载完成' });
    d.write(colorLine(['green'], `[download] 已完成：${result?.localPath ?? ''}`, false, true));
    d.hideCardAfter(1600);
    return 'completed';
  } catch (e) {
    const text = errorText(e);
    if (d.cancel.requested && isCancelledFailure(text)) {
      // Once it moved data the backend removed both archives; stopped before that, it may not
      // have reached the remote one.
      if (!d.cancel.movedData) await removeTemp(d, archive, 'download');
      return cancelledDownload(d);
    }
    Object.assign(d.card, { status: 'error', message: text });
    d.write(colorLine(['red'], `[download] 下载失败：${text}`, false, true));
    d.hideCardAfter(2400);
    // A half-made archive of a failed packing, or a whole one the backend could not fetch or
    // unpack. A refused unpacking removed it already; removing it again changes nothing.
    await removeTemp(d, archive, 'download');
    return 'failed';
  }
}
