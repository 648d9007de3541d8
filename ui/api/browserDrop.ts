// Browser mode: a drop gives the page file contents, not paths. The dropped files (folders too,
// with their relative paths) are sent to the backend on the page's own origin, which stages them
// in an owner-only folder and answers where; from there the drop is the same as a native one.
// Nothing is sent until a view has taken the drop (it landed on a connected remote terminal):
// a file dropped anywhere else never leaves the browser. The staged batch is removed once the
// upload it fed has ended.
import type { FileDropEvent } from '../terminal/fileDrop';
import { requestHeaders } from './pageToken';

/** A browser drop: its files are staged only when a view asks, through `takeDrop`. */
export interface StagedDropEvent extends FileDropEvent {
  /** Stages the dropped files once; answers their local paths, or null when staging failed. */
  stage?: () => Promise<string[] | null>;
}

/**
 * What a view runs for a drop it has taken: the native paths of a desktop drop, or the paths of a
 * browser drop's files, staged now. The view's one call, in place of `upload(ev.paths ?? [])`.
 */
export function takeDrop(
  ev: StagedDropEvent,
  upload: (paths: readonly string[]) => Promise<void>,
): Promise<void> {
  if (!ev.stage) return upload(ev.paths ?? []);
  return ev.stage().then((paths) => (paths ? upload(paths) : undefined));
}

export interface StagedFile {
  relativePath: string;
  file: Blob;
}

interface EntryLike {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  file?: (ok: (f: File) => void, fail: (e: unknown) => void) => void;
  createReader?: () => { readEntries: (ok: (es: EntryLike[]) => void, fail: (e: unknown) => void) => void };
}

/** Every file below the dropped entries, with "/"-separated paths relative to the drop. */
export async function collectEntries(entries: EntryLike[], prefix = ''): Promise<StagedFile[]> {
  const out: StagedFile[] = [];
  for (const entry of entries) {
    const rel = prefix + entry.name;
    if (entry.isFile && entry.file) {
      const file = await new Promise<File>((ok, fail) => entry.file!(ok, fail));
      out.push({ relativePath: rel, file });
    } else if (entry.isDirectory && entry.createReader) {
      const reader = entry.createReader();
      // readEntries hands out a folder's entries in pieces until it answers an empty list.
      for (;;) {
        const part = await new Promise<EntryLike[]>((ok, fail) => reader.readEntries(ok, fail));
        if (part.length === 0) break;
        out.push(...(await collectEntries(part, rel + '/')));
      }
    }
  }
  return out;
}

/** The top-level names of a drop, in drop order, each once. */
export function topLevelNames(files: StagedFile[]): string[] {
  const names: string[] = [];
  for (const f of files) {
    const top = f.relativePath.split('/')[0] ?? '';
    if (top && !names.includes(top)) names.push(top);
  }
  return names;
}

export type Fetch = (url: string, init: { method: string; body?: Blob }) => Promise<{ ok: boolean; status: number; json(): Promise<unknown>; text(): Promise<string> }>;

/** Sends the files to the backend; answers the local paths of the top-level items. */
export async function stageFiles(files: StagedFile[], batch: string, fetchFn: Fetch): Promise<string[]> {
  let root = '';
  for (const f of files) {
    const url = `/stage?batch=${encodeURIComponent(batch)}&path=${encodeURIComponent(f.relativePath)}`;
    const res = await fetchFn(url, { method: 'POST', body: f.file });
    if (!res.ok) throw new Error(`staging ${f.relativePath} failed: ${res.status} ${await res.text()}`);
    root = String(((await res.json()) as { root?: unknown }).root ?? '');
  }
  return root ? topLevelNames(files).map((name) => `${root}/${name}`) : [];
}

export function removeStaged(batch: string, fetchFn: Fetch): Promise<unknown> {
  return fetchFn(`/stage?batch=${encodeURIComponent(batch)}`, { method: 'DELETE' }).catch(
    () => undefined,
  );
}

function position(e: DragEvent): { x: number; y: number } {
  const ratio = window.devicePixelRatio || 1;
  return { x: e.clientX * ratio, y: e.clientY * ratio };
}

function carriesFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

/** Installs the window's drop handling in browser mode; `dispatch` hands events to the views. */
export function installBrowserDrops(dispatch: (ev: FileDropEvent) => void, onError: (text: string) => void): void {
  // Staging acts, so it carries the tab's request key; the token never leaves the tab.
  const fetchFn: Fetch = async (url, init) =>
    window.fetch(url, { ...init, headers: await requestHeaders(), credentials: 'omit' });
  window.addEventListener('dragover', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    dispatch({ type: 'over', position: position(e) });
  });
  window.addEventListener('dragleave', (e) => {
    if (e.relatedTarget === null) dispatch({ type: 'leave' });
  });
  window.addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    const at = position(e);
    const items = Array.from(e.dataTransfer?.items ?? []);
    const entries = items
      .map((i) => (i.webkitGetAsEntry ? (i.webkitGetAsEntry() as unknown as EntryLike | null) : null))
      .filter((x): x is EntryLike => x !== null);
    const batch = crypto.randomUUID();
    let staging: Promise<string[] | null> | null = null;
    const stage = () =>
      (staging ??= collectEntries(entries)
        .then((files) => stageFiles(files, batch, fetchFn))
        .catch((err: unknown) => {
          void removeStaged(batch, fetchFn);
          onError(err instanceof Error ? err.message : String(err));
          return null;
        }));
    const ev: StagedDropEvent = {
      type: 'drop',
      position: at,
      stage,
      onUpload: (upload) => {
        void upload.finally(() => (staging ? removeStaged(batch, fetchFn) : undefined));
      },
    };
    dispatch(ev);
  });
}
