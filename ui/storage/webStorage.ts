// The page's persistent key/value storage. Everything here takes the storage as a parameter so
// that the rules run against an in-memory stand-in in tests; the page itself uses the web view's
// local storage.

/** The part of the Web Storage interface the page relies on. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** Every web storage key the page uses. */
export const STORAGE_KEYS = {
  servers: 'quonSsh:servers:v1',
  aesKey: 'quonSsh:aesKey:v1',
  terminalLayout: 'quonSsh:terminalLayout:v1',
  sidebarCollapsed: 'quonSsh:sidebarCollapsed:v1',
  uploadLastDir: 'quonSsh:uploadLastDir',
  terminalFontSize: 'terminalFontSize',
  copyOnSelect: 'quonSsh:copyOnSelect:v1',
} as const;

/** The web view's local storage. */
export function pageStorage(): KeyValueStorage {
  return globalThis.localStorage;
}

/** A storage held in memory only. */
export class MemoryStorage implements KeyValueStorage {
  private readonly items = new Map<string, string>();

  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }

  removeItem(key: string): void {
    this.items.delete(key);
  }
}
