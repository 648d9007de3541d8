// View preferences kept in web storage: read once at start, written at every change.
import { STORAGE_KEYS, type KeyValueStorage } from '../storage';
import { DEFAULT_LAYOUT } from './model';

export const FONT_SIZE_MIN = 10;
export const FONT_SIZE_MAX = 28;
export const FONT_SIZE_DEFAULT = 14;

export interface ViewSettings {
  sidebarCollapsed: boolean;
  /** As stored; an unknown value still counts as a layout of two panes. */
  layout: string;
  fontSize: number;
}

function safeGet(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

function safeSet(storage: KeyValueStorage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch {
    // A full or refused storage loses the preference, not the session.
  }
}

export function clampFontSize(n: number): number {
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(n)));
}

export function readViewSettings(storage: KeyValueStorage): ViewSettings {
  const layout = safeGet(storage, STORAGE_KEYS.terminalLayout);
  const size = Number.parseInt(safeGet(storage, STORAGE_KEYS.terminalFontSize) ?? '', 10);
  return {
    sidebarCollapsed: safeGet(storage, STORAGE_KEYS.sidebarCollapsed) === '1',
    layout: layout ? layout : DEFAULT_LAYOUT,
    fontSize: Number.isFinite(size) ? clampFontSize(size) : FONT_SIZE_DEFAULT,
  };
}

export function saveSidebarCollapsed(storage: KeyValueStorage, collapsed: boolean): void {
  safeSet(storage, STORAGE_KEYS.sidebarCollapsed, collapsed ? '1' : '0');
}

export function saveLayout(storage: KeyValueStorage, layout: string): void {
  safeSet(storage, STORAGE_KEYS.terminalLayout, layout);
}

export function saveFontSize(storage: KeyValueStorage, size: number): void {
  safeSet(storage, STORAGE_KEYS.terminalFontSize, String(size));
}

/** The font size after "终端字号 +" (+1) or "终端字号 -" (-1), within 10 to 28. */
export function stepFontSize(size: number, delta: 1 | -1): number {
  return clampFontSize(size + delta);
}
