// The terminal's own right-click menu: its items and where it opens.

export type MenuItem = 'copy' | 'paste' | 'select-all' | 'clear' | 'copy-on-select';

export interface TerminalMenuState {
  open: boolean;
  x: number;
  y: number;
  /** Something is selected: "复制" is offered. */
  canCopy: boolean;
  copyOnSelect: boolean;
}

export function closedMenu(): TerminalMenuState {
  return { open: false, x: 0, y: 0, canCopy: false, copyOnSelect: false };
}

export const MENU_WIDTH = 168;
export const MENU_HEIGHT = 196;
const MARGIN = 8;

/** The menu's top left corner for a click at (x, y): at the pointer, kept inside the page. */
export function menuPosition(x: number, y: number, page: { width: number; height: number }): { x: number; y: number } {
  const clamp = (v: number, max: number) => Math.max(MARGIN, Math.min(v, max));
  return { x: clamp(x, page.width - MENU_WIDTH - MARGIN), y: clamp(y, page.height - MENU_HEIGHT - MARGIN) };
}
