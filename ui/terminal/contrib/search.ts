// Search in the scrollback: the bar's state, and every match highlighted by the widget.
import { DisposableStore } from '../../lifecycle';
import type { TerminalContext, TerminalContribution } from '../contribution';

export class SearchContribution implements TerminalContribution {
  private readonly store = new DisposableStore();
  private ctx!: TerminalContext;

  activate(ctx: TerminalContext): void {
    this.ctx = ctx;
    this.store.add(
      ctx.widget.onSearchResults((r) => {
        ctx.cards.search.index = r.index;
        ctx.cards.search.count = r.count;
      }),
    );
  }

  /** Ctrl+Shift+F: keys end with the widget, so a disposed terminal never gets here. */
  open(): void {
    this.ctx.cards.search.open = true;
    this.ctx.cards.search.focusRequest++;
  }

  /** The next (or previous) match of the bar's text; every match is highlighted. */
  find(backwards = false): void {
    if (this.store.isDisposed) return;
    const { cards, widget } = this.ctx;
    const search = cards.search;
    if (!search.term) {
      widget.clearSearch();
      search.index = -1;
      search.count = 0;
      return;
    }
    widget.find(search.term, { caseSensitive: search.caseSensitive, backwards });
  }

  close(): void {
    if (this.store.isDisposed) return;
    this.ctx.cards.search.open = false;
    this.ctx.widget.clearSearch();
    this.ctx.focus();
  }

  dispose(): void {
    this.store.dispose();
    this.ctx.cards.search.open = false;
  }
}
