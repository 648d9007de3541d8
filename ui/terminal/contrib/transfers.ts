// File transfers of a remote terminal: uploads (from the picker and dropped on the pane) into the
// shell's working directory, the remote browser and downloads, each with its card.
import { watch } from 'vue';
import {
  errorText,
  expandUploadSources,
  onSessionDownloadProgress,
  onSessionUploadProgress,
  pickDownloadTargetDir,
  pickUploadFiles,
  sshCancelTransfer,
  sshDownloadArchive,
  sshListRemoteDir,
  sshUploadFile,
} from '../../api';
import { takeDrop } from '../../api/browserDrop';
import {
  DisposableStore,
  MutableDisposable,
  disposableTimeout,
  toDisposable,
} from '../../lifecycle';
import type { TerminalContext, TerminalContribution } from '../contribution';
import { applyDownloadProgress, runDownload } from '../downloads';
import { dropAction, type FileDropEvent, type FrameRect } from '../fileDrop';
import { MARKER_TIMEOUT } from '../markerCommands';
import { closeBrowser, listDir, openAt, typedPath, type BrowserDeps } from '../remoteBrowser';
import { TransferCancel, cancelFromCard } from '../transferCancel';
import { NOT_CONNECTED, applyUploadProgress, runUploadBatch, uploadFromPicker } from '../uploads';

export class TransfersContribution implements TerminalContribution {
  private readonly store = new DisposableStore();
  private readonly uploadHide = this.store.add(new MutableDisposable());
  private readonly downloadHide = this.store.add(new MutableDisposable());
  /** The upload batches and downloads under way; their cards' 取消 buttons reach them. */
  private readonly uploadFlows = new Set<TransferCancel>();
  private readonly downloadFlows = new Set<TransferCancel>();
  private ctx!: TerminalContext;

  activate(ctx: TerminalContext): void {
    this.ctx = ctx;
    // Nothing can be dropped on a session that is not up (see canTransfer).
    const stop = watch(
      () => ctx.tab.status,
      (status) => {
        if (status !== 'connected') ctx.cards.dragOver = false;
      },
    );
    this.store.add(toDisposable(stop));
  }

  sessionChanged(id: string, session: DisposableStore): void {
    const cards = this.ctx.cards;
    session.add(
      onSessionUploadProgress(id, (ev) => {
        applyUploadProgress(cards.upload, ev);
        for (const flow of this.uploadFlows) flow.heard(ev.transferId, ev.status);
      }),
    );
    session.add(
      onSessionDownloadProgress(id, (ev) => {
        applyDownloadProgress(cards.download, ev);
        for (const flow of this.downloadFlows) flow.heard(ev.transferId, ev.status);
      }),
    );
  }

  sessionAnnounced(): void {
    this.hideCard('upload');
    this.hideCard('download');
    this.ctx.cards.dragOver = false;
  }

  detached(): void {
    this.ctx.cards.dragOver = false;
  }

  canTransfer(): boolean {
    const tab = this.ctx.tab;
    return this.ctx.remote && !!tab.sessionId && tab.status === 'connected';
  }

  private hideCard(which: 'upload' | 'download'): void {
    (which === 'upload' ? this.uploadHide : this.downloadHide).clear();
    this.ctx.cards[which].visible = false;
  }

  private hideCardAfter(which: 'upload' | 'download', ms: number): void {
    const slot = which === 'upload' ? this.uploadHide : this.downloadHide;
    slot.value = disposableTimeout(() => {
      this.ctx.cards[which].visible = false;
    }, ms);
  }

  // ---- Uploads

  async uploadLocalPaths(paths: readonly string[]): Promise<void> {
    const sessionId = this.ctx.tab.sessionId;
    if (!this.canTransfer() || !sessionId || this.store.isDisposed) return;
    // Nothing is uploaded that could not be moved in; and nothing is written over vim's screen.
    if (!(await this.ctx.mayType())) {
      this.ctx.ui.error(`上传失败：${MARKER_TIMEOUT.MOVE}`);
      return;
    }
    const cancel = new TransferCancel(async (id) => (await sshCancelTransfer(id)).found === true);
    this.uploadFlows.add(cancel);
    try {
      await this.runUploads(paths, sessionId, cancel);
    } finally {
      this.uploadFlows.delete(cancel);
    }
  }

  /** The 取消 button of the upload card. */
  cancelUpload(): void {
    cancelFromCard(this.ctx.cards.upload, this.uploadFlows);
  }

  private runUploads(paths: readonly string[], sessionId: string, cancel: TransferCancel) {
    const { cards, markers } = this.ctx;
    return runUploadBatch(paths, {
      canTransfer: () => this.canTransfer(),
      expand: expandUploadSources,
      upload: (transferId, localPath, remoteName) =>
        sshUploadFile({ sessionId, transferId, localPath, remoteDir: '/tmp', remoteName }),
      move: (written, relative, size) => markers.moveIntoCwd(written, relative, size),
      runShell: (command) => markers.runRemoteShell(command),
      cancel,
      newId: () => crypto.randomUUID(),
      write: (text) => this.ctx.line(text),
      card: cards.upload,
      hideDropHint: () => {
        cards.dragOver = false;
      },
      hideCardAfter: (ms) => this.hideCardAfter('upload', ms),
    });
  }

  startUploadFromPicker(): Promise<void> {
    return uploadFromPicker({
      canTransfer: () => this.canTransfer(),
      storage: this.ctx.storage,
      pick: pickUploadFiles,
      upload: (paths) => this.uploadLocalPaths(paths),
      warn: (message) => this.ctx.ui.warn(message),
      error: (message) => this.ctx.ui.error(message),
    });
  }

  /** One native file drop event of the window; `frame` is the pane's terminal frame, if shown. */
  handleFileDrop(ev: FileDropEvent, frame: FrameRect | null, devicePixelRatio: number): void {
    if (this.store.isDisposed) return;
    const action = dropAction(ev, this.canTransfer(), frame, devicePixelRatio);
    this.ctx.cards.dragOver = action === 'hint';
    if (action === 'upload') {
      const upload = takeDrop(ev, (paths) => this.uploadLocalPaths(paths));
      ev.onUpload?.(upload);
    }
  }

  // ---- Remote file browser and downloads

  browserDeps(): BrowserDeps {
    const { tab, markers, ui } = this.ctx;
    return {
      list: (dir) => {
        const id = tab.sessionId;
        if (!id) return Promise.reject(new Error(NOT_CONNECTED));
        return sshListRemoteDir(id, dir);
      },
      runShell: (command, limitMs) => markers.runRemoteShell(command, limitMs),
      confirm: (title, message, ok, cancel) => ui.confirm(title, message, ok, cancel),
      prompt: (title, message, initial, ok, cancel, check) =>
        ui.prompt(title, message, initial, ok, cancel, check),
      success: (message) => ui.success(message),
      error: (message) => ui.error(message),
    };
  }

  async startDownloadFromPrompt(): Promise<void> {
    if (!this.canTransfer()) {
      this.ctx.ui.warn(NOT_CONNECTED);
      return;
    }
    let cwd: string;
    try {
      cwd = await this.ctx.markers.probeRemoteCwd();
    } catch (e) {
      this.ctx.ui.error(`获取当前目录失败：${errorText(e)}`);
      return;
    }
    openAt(this.ctx.cards.browser, cwd);
    await listDir(this.ctx.cards.browser, this.browserDeps(), cwd);
  }

  /** "下一步" of the browser: downloads the typed path into a folder the user picks. */
  async downloadTypedPath(): Promise<void> {
    const cancel = new TransferCancel(async (id) => (await sshCancelTransfer(id)).found === true);
    this.downloadFlows.add(cancel);
    try {
      await this.runDownload(cancel);
    } finally {
      this.downloadFlows.delete(cancel);
    }
  }

  /** The 取消 button of the download card. */
  cancelDownload(): void {
    cancelFromCard(this.ctx.cards.download, this.downloadFlows);
  }

  private runDownload(cancel: TransferCancel) {
    const { tab, cards, markers } = this.ctx;
    const sessionId = tab.sessionId;
    const browser = cards.browser;
    return runDownload(typedPath(browser), {
      pickDir: pickDownloadTargetDir,
      pack: (source) => markers.packRemoteSource(source, tab.server.username),
      download: (transferId, remotePath, localDir, sourceName) => {
        if (!sessionId) return Promise.reject(new Error(NOT_CONNECTED));
        return sshDownloadArchive({ sessionId, transferId, remotePath, localDir, sourceName });
      },
      runShell: (command) => markers.runRemoteShell(command),
      cancel,
      newId: () => crypto.randomUUID(),
      write: (text) => this.ctx.line(text),
      card: cards.download,
      hideCardAfter: (ms) => this.hideCardAfter('download', ms),
      closeBrowser: () => closeBrowser(browser),
      reopenBrowser: () => {
        browser.open = true;
      },
      setBrowserError: (text) => {
        browser.error = text;
      },
      error: (message) => this.ctx.ui.error(message),
    });
  }

  dispose(): void {
    this.store.dispose();
    const cards = this.ctx.cards;
    cards.upload.visible = false;
    cards.download.visible = false;
    closeBrowser(cards.browser);
    cards.dragOver = false;
  }
}
