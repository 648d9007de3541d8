// The remote file browser of a terminal view: the listing's columns and order, paths, and the
// delete and rename actions typed into the user's shell. The view supplies the calls and the
// dialog; everything here runs without a page.
import { errorMessage, errorText, type ListRemoteDirResult } from '../api';
import { shellQuote } from './shellQuote';

export interface RemoteEntry {
  /** Empty when the backend gave none. */
  name: string;
  /** The backend's entry type; "dir" and "file" are the values acted on. */
  type: string;
  sizeBytes: number | null;
  mtimeUnixSecs: number | null;
  modeBits: number | null;
}

export interface ContextMenuState {
  visible: boolean;
  x: number;
  y: number;
  entry: RemoteEntry | null;
}

export interface BrowserState {
  open: boolean;
  loading: boolean;
  error: string;
  pathInput: string;
  /**
   * The text the browser itself last put into the path input (a clicked entry, a listed folder):
   * while the input still holds it, it is a path as listed and is used exactly.
   */
  placedPath: string;
  currentDir: string;
  entries: RemoteEntry[];
  selectedPath: string;
  selectedType: string;
  menu: ContextMenuState;
  busy: boolean;
}

export function closedBrowser(): BrowserState {
  return {
    open: false,
    loading: false,
    error: '',
    pathInput: '',
    placedPath: '',
    currentDir: '',
    entries: [],
    selectedPath: '',
    selectedType: '',
    menu: { visible: false, x: 0, y: 0, entry: null },
    busy: false,
  };
}

// ---- Entries

function numberOrNull(v: unknown): number | null {
  if (v === null || v === undefined) return null;
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

/** One entry as the backend sent it, whatever fields it left out. */
export function toRemoteEntry(raw: unknown): RemoteEntry {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  return {
    name: typeof r.name === 'string' ? r.name : '',
    type: typeof r.entryType === 'string' && r.entryType ? r.entryType : 'other',
    sizeBytes: numberOrNull(r.sizeBytes),
    mtimeUnixSecs: numberOrNull(r.mtimeUnixSecs),
    modeBits: numberOrNull(r.modeBits),
  };
}

const collator = new Intl.Collator(undefined, { numeric: false, sensitivity: 'variant' });

/** Directories first, then by name. */
export function compareEntries(a: RemoteEntry, b: RemoteEntry): number {
  const aDir = a.type === 'dir';
  const bDir = b.type === 'dir';
  if (aDir !== bDir) return aDir ? -1 : 1;
  return collator.compare(a.name, b.name);
}

export function sortEntries(entries: readonly RemoteEntry[]): RemoteEntry[] {
  return [...entries].sort(compareEntries);
}

// ---- Paths

/**
 * join(directory, name): "./name" for an empty directory or ".". The directory is the server's
 * own text (a blank at its end is part of a name), so it is not trimmed.
 */
export function joinPath(dir: string, name: string): string {
  const d = dir;
  if (d === '' || d === '.') return `./${name}`;
  if (d.endsWith('/')) return `${d}${name}`;
  return `${d}/${name}`;
}

/** The folder above `path`, taken as it is: a blank at its end is part of a name. */
export function parentPath(path: string): string {
  const p = path;
  if (p === '' || p === '.' || p === './') return '.';
  if (p === '/') return '/';
  const body = p.endsWith('/') ? p.slice(0, -1) : p;
  const cut = body.lastIndexOf('/');
  if (cut <= 0) return p.startsWith('/') ? '/' : '.';
  return body.slice(0, cut);
}

// ---- Columns

const MIB = 1024 * 1024;

export function sizeColumn(e: RemoteEntry): string {
  if (e.type === 'dir') return '文件夹';
  if (e.type !== 'file') return '-';
  const size = e.sizeBytes ?? 0;
  if (size <= 0) return '0 MB';
  const mib = size / MIB;
  if (mib < 0.01) return '< 0.01 MB';
  return `${mib.toFixed(2)} MB`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "2026-06-25 08:30" in local time; "-" when unknown. */
export function timeColumn(e: RemoteEntry): string {
  if (!e.mtimeUnixSecs) return '-';
  const d = new Date(e.mtimeUnixSecs * 1000);
  if (Number.isNaN(d.getTime())) return '-';
  const date = `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
  return `${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** "rwxr-x---" from the low nine mode bits. */
export function permissionColumn(e: RemoteEntry): string {
  if (e.modeBits === null) return '-';
  const bits = e.modeBits & 0o777;
  const letters = 'rwx';
  let out = '';
  for (let i = 8; i >= 0; i--) out += bits & (1 << i) ? letters[(8 - i) % 3] : '-';
  return out;
}

export type KindClass = 'dir' | 'image' | 'video' | 'archive' | 'code' | 'document' | 'other';

const EXTENSIONS: [KindClass, string][] = [
  ['image', 'png jpg jpeg gif webp svg ico bmp'],
  ['video', 'mp4 mkv avi mov wmv flv webm m4v'],
  ['archive', 'zip rar 7z tar gz tgz xz bz2'],
  [
    'code',
    'js ts jsx tsx vue php py java go rs c cpp h hpp sh sql html css scss less json xml yml ' +
      'yaml toml ini conf env',
  ],
  ['document', 'md txt doc docx xls xlsx ppt pptx pdf csv'],
];

const CLASS_OF_EXTENSION = new Map<string, KindClass>(
  EXTENSIONS.flatMap(([cls, list]) => list.split(' ').map((ext) => [ext, cls] as const)),
);

const KIND_LABEL: Record<Exclude<KindClass, 'other'>, string> = {
  dir: '文件夹',
  image: '图片',
  video: '视频',
  archive: '压缩包',
  code: '代码/配置',
  document: '文档',
};

/** The text after the last ".", lower-cased; none for ".bashrc" or "notes.". */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}

export function kindOf(e: RemoteEntry): { cls: KindClass; label: string } {
  if (e.type === 'dir') return { cls: 'dir', label: KIND_LABEL.dir };
  const cls = CLASS_OF_EXTENSION.get(extensionOf(e.name)) ?? 'other';
  if (cls === 'other') return { cls, label: e.type === 'file' ? '文件' : '其他' };
  return { cls, label: KIND_LABEL[cls] };
}

// ---- Context menu

const MENU_WIDTH_ROOM = 212;
const MENU_HEIGHT_ROOM = 132;
const MENU_MARGIN = 12;

/** The menu's corner at the pointer, kept inside a page of `width` x `height`. */
export function menuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
): { x: number; y: number } {
  const clamp = (v: number, hi: number) => Math.max(MENU_MARGIN, Math.min(v, hi));
  return { x: clamp(x, width - MENU_WIDTH_ROOM), y: clamp(y, height - MENU_HEIGHT_ROOM) };
}

// ---- Delete and rename

export const RENAME_CONFLICT_STATUS = 17;

export function deleteCommand(path: string, isDir: boolean): string {
  return `${isDir ? 'rm -rf' : 'rm -f'} -- ${shellQuote(path)}`;
}

/**
 * Moves `oldPath` to `newPath` unless something else already has that name. The refusal is a
 * subshell's exit, so the user's shell stays; "-ef" lets a case-only rename on a case-folding
 * file system through, where the "other" entry is the same file.
 */
export function renameCommand(oldPath: string, newPath: string): string {
  const from = shellQuote(oldPath);
  const to = shellQuote(newPath);
  return (
    `if { [ -e ${to} ] || [ -L ${to} ]; } && ! [ ${to} -ef ${from} ]; ` +
    `then (exit ${RENAME_CONFLICT_STATUS}); else mv -n -- ${from} ${to}; fi`
  );
}

/** The prompt's check of the typed name; true when it may be used. */
export function checkNewName(
  input: string,
  currentName: string,
  entries: readonly RemoteEntry[],
): true | string {
  const name = input.trim();
  if (name === '') return '名称不能为空';
  if (name.includes('/') || name.includes('\\')) return '名称不能包含斜杠 / 或反斜杠 \\';
  if (name === '.' || name === '..') return `名称不能是 ${name}`;
  if (name !== currentName && entries.some((e) => e.name === name)) {
    return '当前目录下已存在同名条目';
  }
  return true;
}

export interface BrowserDeps {
  list(dir: string): Promise<ListRemoteDirResult>;
  /** Runs a command in the user's shell; resolves with its status. */
  runShell(command: string, limitMs: number): Promise<number>;
  confirm(title: string, message: string, ok: string, cancel: string): Promise<boolean>;
  /** Resolves with the accepted text, or null when cancelled. */
  prompt(
    title: string,
    message: string,
    initial: string,
    ok: string,
    cancel: string,
    check: (value: string) => true | string,
  ): Promise<string | null>;
  success(message: string): void;
  error(message: string): void;
}

/**
 * Text typed into the path input without the blanks a paste or a slip leaves at its ends: only
 * ASCII space, tab, CR and LF. Other blanks (U+3000, U+00A0, U+2028) may end a real name.
 */
export function trimTyped(text: string): string {
  return text.replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
}

/** Puts a path the browser chose into the path input, to be used exactly as it is. */
export function placePath(s: BrowserState, path: string): void {
  s.pathInput = path;
  s.placedPath = path;
}

/**
 * The path input as the browser means it. A path it put there itself is used exactly, blanks
 * included; typed text is trimmed, and a relative path is taken from the directory the browser
 * shows, never from wherever the shell happens to stand.
 */
export function typedPath(s: BrowserState): string {
  if (s.pathInput !== '' && s.pathInput === s.placedPath) return s.pathInput;
  const typed = trimTyped(s.pathInput);
  if (typed === '' || typed.startsWith('/') || s.currentDir === '') return typed;
  return joinPath(s.currentDir, typed);
}

/**
 * Lists `dir`; the current directory becomes the absolute path the server resolved it to, so
 * every path the browser later types into the shell (delete, rename, download) is absolute.
 */
export async function listDir(s: BrowserState, d: BrowserDeps, dir: string): Promise<boolean> {
  s.loading = true;
  s.error = '';
  try {
    const result = await d.list(dir);
    s.currentDir = typeof result?.path === 'string' && result.path !== '' ? result.path : dir;
    const raw = Array.isArray(result?.entries) ? result.entries : [];
    s.entries = sortEntries(raw.map(toRemoteEntry));
    return true;
  } catch (e) {
    s.entries = [];
    s.error = errorText(e);
    return false;
  } finally {
    s.loading = false;
  }
}

/** Fresh content at the shell's working directory. */
export function openAt(s: BrowserState, cwd: string): void {
  Object.assign(s, closedBrowser(), {
    open: true,
    pathInput: cwd,
    placedPath: cwd,
    currentDir: cwd,
    selectedPath: cwd,
    selectedType: 'dir',
  });
}

export function closeBrowser(s: BrowserState): void {
  s.open = false;
  s.menu.visible = false;
}

export function clickRow(s: BrowserState, e: RemoteEntry): void {
  const path = joinPath(s.currentDir, e.name);
  s.selectedPath = path;
  s.selectedType = e.type;
  if (e.type === 'file') placePath(s, path);
}

export async function doubleClickRow(s: BrowserState, d: BrowserDeps, e: RemoteEntry) {
  if (e.type !== 'dir') {
    clickRow(s, e);
    return;
  }
  const path = joinPath(s.currentDir, e.name);
  placePath(s, path);
  s.selectedPath = path;
  s.selectedType = 'dir';
  if (await listDir(s, d, path)) {
    placePath(s, s.currentDir);
    s.selectedPath = s.currentDir;
  }
}

export async function goTyped(s: BrowserState, d: BrowserDeps): Promise<void> {
  const path = typedPath(s);
  if (path === '') {
    s.error = '请输入远程路径';
    return;
  }
  const listed = await listDir(s, d, path);
  // The path field shows where the browser now stands, in the form the shell will be given.
  if (listed) placePath(s, s.currentDir);
  s.selectedPath = listed ? s.currentDir : path;
  s.selectedType = 'dir';
}

export async function goParent(s: BrowserState, d: BrowserDeps): Promise<void> {
  const parent = parentPath(s.currentDir || typedPath(s));
  placePath(s, parent);
  s.selectedPath = parent;
  s.selectedType = 'dir';
  await listDir(s, d, parent);
}

export function openMenu(
  s: BrowserState,
  e: RemoteEntry,
  x: number,
  y: number,
  page: { width: number; height: number },
): void {
  clickRow(s, e);
  s.menu = { visible: true, ...menuPosition(x, y, page.width, page.height), entry: e };
}

export function closeMenu(s: BrowserState): void {
  s.menu.visible = false;
}

export async function deleteEntry(s: BrowserState, d: BrowserDeps, e: RemoteEntry) {
  closeMenu(s);
  const isDir = e.type === 'dir';
  const kind = isDir ? '文件夹' : '文件';
  const note = isDir ? '该操作会递归删除文件夹下所有内容，删除后无法恢复' : '删除后无法恢复';
  const ok = await d.confirm(`删除${kind}`, `确定删除${kind}「${e.name}」吗？${note}。`, '删除', '取消');
  if (!ok) return;
  const path = joinPath(s.currentDir, e.name);
  s.busy = true;
  try {
    const status = await d.runShell(deleteCommand(path, isDir), 30000);
    if (status !== 0) throw new Error(`删除失败（exit=${status}），请检查权限或文件是否被占用`);
    d.success('已删除');
    s.selectedPath = '';
    s.selectedType = '';
    if (s.pathInput === path) placePath(s, s.currentDir);
    await listDir(s, d, s.currentDir);
  } catch (err) {
    d.error(errorMessage(err));
  } finally {
    s.busy = false;
  }
}

export async function renameEntry(s: BrowserState, d: BrowserDeps, e: RemoteEntry) {
  closeMenu(s);
  const entries = s.entries;
  const input = await d.prompt(
    '重命名',
    `请为「${e.name}」输入新名称`,
    e.name,
    '确定',
    '取消',
    (v) => checkNewName(v, e.name, entries),
  );
  const name = (input ?? '').trim();
  if (name === '' || name === e.name) return;
  const oldPath = joinPath(s.currentDir, e.name);
  const newPath = joinPath(s.currentDir, name);
  s.busy = true;
  try {
    const status = await d.runShell(renameCommand(oldPath, newPath), 15000);
    if (status === RENAME_CONFLICT_STATUS) {
      throw new Error(`重命名失败：当前目录下已存在同名文件/文件夹「${name}」`);
    }
    if (status !== 0) throw new Error(`重命名失败（exit=${status}），请检查权限或路径`);
    d.success('已重命名');
    if (s.selectedPath === oldPath || s.selectedPath === '') {
      s.selectedPath = newPath;
      s.selectedType = e.type;
    }
    if (s.pathInput === oldPath) placePath(s, newPath);
    await listDir(s, d, s.currentDir);
  } catch (err) {
    d.error(errorMessage(err));
  } finally {
    s.busy = false;
  }
}
