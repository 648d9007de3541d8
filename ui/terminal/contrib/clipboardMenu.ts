// Copy and paste by key and by our own right-click menu, and "选中即复制" (copy on select).
import { errorText } from '../../api';
import { DisposableStore, MutableDisposable, disposableTimeout } from '../../lifecycle';
import { STORAGE_KEYS } from '../../storage';
import type { TerminalClipboard } from '../clipboard';
import type { TerminalContext, TerminalContribution } from '../contribution';
import { menuPosition, type MenuItem } from '../terminalMenu';

/** How long a selection must rest before "选中即复制" copies it (a drag changes it each move). */
export const COPY_ON_SELECT_DELAY_MS = 120;
/** How long a paste key waits for the browser's own paste before reading the clipboard itself. */
export const NATIVE_PASTE_WAIT_MS = 40;

const noClipboard: TerminalClipboard = {
  writeText: () => Promise.reject(new Error('clipboard unavailable')),
  readText: () => Promise.reject(new Error('clipboard unavailable')),
};

export class ClipboardMenuContribution implements TerminalContribution {
  private readonly store = new DisposableStore();
  private readonly copyTimer = this.store.add(new MutableDisposable());
  private ctx!: TerminalContext;

  constructor(private readonly clipboard: TerminalClipboard = noClipboard) {}

  activate(ctx: TerminalContext): void {
    this.ctx = ctx;
    this.store.add(ctx.widget.onSelectionChange(() => this.selectionChanged()));
  }

  /**
   * A paste key. Not cancelled: where the browser maps the key to a paste (Chromium does for
   * both), the widget takes that paste event itself, in bracketed paste when the program asked
   * for it. Where nothing came, the clipboard is read here instead.
   */
  pasteUnlessNative(): void {
    let native = false;
    const watch = this.store.add(
      this.ctx.widget.onNativePaste(() => {
        native = true;
      }),
    );
    const wait = this.store.add(
      disposableTimeout(() => {
        this.store.delete(wait);
        this.store.delete(watch);
        watch.dispose();
        if (!native) void this.pasteClipboard();
      }, NATIVE_PASTE_WAIT_MS),
    );
  }

  /** Copies the selection; false when nothing was selected or the clipboard refused. */
  async copySelection(quiet = false): Promise<boolean> {
    const text = this.ctx.widget.selection();
    if (!text) return false;
    try {
      await this.clipboard.writeText(text);
      return true;
    } catch (e) {
      if (!quiet) this.ctx.ui.warn(`复制失败：${errorText(e)}`);
      return false;
    }
  }

  /** Pastes the clipboard as typed input (bracketed when the program asked for it). */
  async pasteClipboard(): Promise<void> {
    let text: string;
    try {
      text = await this.clipboard.readText();
    } catch (e) {
      this.ctx.ui.warn(`无法读取剪贴板：${errorText(e)}。请使用 Ctrl+Shift+V 或 Shift+Insert 粘贴`);
      return;
    }
    if (text && !this.store.isDisposed) this.ctx.widget.paste(text);
  }

  get copyOnSelect(): boolean {
    try {
      return this.ctx.storage.getItem(STORAGE_KEYS.copyOnSelect) === '1';
    } catch {
      return false;
    }
  }

  set copyOnSelect(on: boolean) {
    try {
      this.ctx.storage.setItem(STORAGE_KEYS.copyOnSelect, on ? '1' : '0');
    } catch {
      // A refused storage loses the preference, not the terminal.
    }
  }

  private selectionChanged(): void {
    if (!this.copyOnSelect) return;
    const copy = () => void this.copySelection(true);
    this.copyTimer.value = disposableTimeout(copy, COPY_ON_SELECT_DELAY_MS);
  }

  openMenu(x: number, y: number, page: { width: number; height: number }): void {
    if (this.store.isDisposed) return;
    const at = menuPosition(x, y, page);
    Object.assign(this.ctx.cards.menu, {
      open: true,
      x: at.x,
      y: at.y,
      canCopy: this.ctx.widget.selection() !== '',
      copyOnSelect: this.copyOnSelect,
    });
  }

  closeMenu(): void {
    this.ctx.cards.menu.open = false;
  }

  async menuAction(item: MenuItem): Promise<void> {
    this.closeMenu();
    if (this.store.isDisposed) return;
    const widget = this.ctx.widget;
    switch (item) {
      case 'copy':
        await this.copySelection();
        break;
      case 'paste':
        await this.pasteClipboard();
        break;
      case 'select-all':
        widget.selectAll();
        break;
      case 'clear':
        // The widget's screen only: nothing is typed into whatever runs.
        widget.clear();
        break;
      case 'copy-on-select':
        this.copyOnSelect = !this.copyOnSelect;
        break;
    }
    this.ctx.focus();
  }

  dispose(): void {
    this.store.dispose();
    this.ctx.cards.menu.open = false;
  }
}
