// The marker protocol's wire side: the command lines typed into the user's remote shell, and the
// marked replies they print. Every command hands its token and values to printf as separate
// arguments, so the shell's echo of the typed line never holds a complete reply; only what
// printf prints matches. All command lines end with a carriage return, the Enter key.
import { shellQuote } from './shellQuote';

export type MarkerKind = 'CWD' | 'MOVE' | 'SH' | 'PACK';

/** The order in which a chunk of output is looked at. */
export const MARKER_KINDS: readonly MarkerKind[] = ['CWD', 'MOVE', 'SH', 'PACK'];

export const MARKER_PREFIX: Record<MarkerKind, string> = {
  CWD: '__QUON_CWD__',
  MOVE: '__QUON_MOVE__',
  SH: '__QUON_SH__',
  PACK: '__QUON_PACK__',
};

export const MARKER_LIMIT_MS: Record<MarkerKind, number> = {
  CWD: 3000,
  MOVE: 15000,
  SH: 30000,
  PACK: 120000,
};

export const MARKER_BUSY: Record<MarkerKind, string> = {
  CWD: '已有目录探测任务',
  MOVE: '已有文件落盘任务',
  SH: '已有远程命令任务',
  PACK: '已有远端打包任务',
};

export const MARKER_TIMEOUT: Record<MarkerKind, string> = {
  CWD: '未能获取当前目录，请在普通 shell 提示符下重试',
  MOVE: '写入当前目录超时，请确认 shell 当前状态',
  SH: '远程命令执行超时，请确认 shell 当前状态',
  PACK: '远端打包超时，请确认当前 shell 状态',
};

export const CWD_UNREADABLE = '未能解析当前目录，请在普通 shell 提示符下重试';

// ---- Command lines

export function probeCwdCommand(token: string): string {
  return (
    `__quon_pwd_token='${token}'; __quon_pwd_enc='hex'; ` +
    `__quon_pwd_val=$( (pwd -P 2>/dev/null || pwd) | od -An -tx1 -v 2>/dev/null ` +
    `| tr -d ' \\r\\n' ); ` +
    `if [ -z "$__quon_pwd_val" ]; then __quon_pwd_enc='b64'; ` +
    `__quon_pwd_val=$( (pwd -P 2>/dev/null || pwd) | base64 | tr -d '\\r\\n' ); fi; ` +
    `printf '__QUON_CWD__%s__%s__%s__\\n' ` +
    `"$__quon_pwd_token" "$__quon_pwd_enc" "$__quon_pwd_val"; ` +
    `unset __quon_pwd_token __quon_pwd_enc __quon_pwd_val\r`
  );
}

/**
 * A dropped file's place below the shell's working directory: parts separated by "/" (the backend
 * writes them so on every platform), empty and "." parts dropped. A "\" and blanks belong to a
 * POSIX name ("..\..\x" and " a" are legal names), so nothing else splits or trims it.
 */
export function normalizeRelativePath(path: string): string {
  return path
    .split('/')
    .filter((part) => part !== '' && part !== '.')
    .join('/');
}

/** True when a part of the (normalised) path is "..": it would land outside the folder. */
export function climbsOut(relativePath: string): boolean {
  return relativePath.split('/').includes('..');
}

/** The exit status of a move whose target is an existing folder: nothing is moved. */
export const MOVE_TARGET_IS_DIR = 17;

/**
 * Moves `writtenFile` to ./`relativePath` (already normalised, not empty, no ".." part). An
 * existing folder of that name is refused: mv would put the file inside it under its temporary
 * name. The temporary file was created owner-only; once in place it gets the mode a file the user
 * creates gets (0666 less their umask, as "umask -S" spells it without the execute bits).
 */
export function moveIntoCwdCommand(
  token: string,
  writtenFile: string,
  relativePath: string,
): string {
  const parts = relativePath.split('/');
  const parent = parts.slice(0, -1).join('/');
  const dirStep = parent ? `mkdir -p -- ${shellQuote(`./${parent}`)}` : 'true';
  return (
    `__quon_dst=${shellQuote(`./${relativePath}`)}; __quon_sz=0; ` +
    `if ${dirStep}; then if [ -d "$__quon_dst" ]; then __quon_rc=${MOVE_TARGET_IS_DIR}; ` +
    `else mv -f -- ${shellQuote(writtenFile)} "$__quon_dst"; __quon_rc=$?; ` +
    `if [ "$__quon_rc" -eq 0 ]; then ` +
    `chmod -- "$(umask -S | tr -d x)" "$__quon_dst" >/dev/null 2>&1; fi; fi; ` +
    `else __quon_rc=$?; fi; ` +
    `if [ "$__quon_rc" -eq 0 ] && [ -f "$__quon_dst" ]; then ` +
    `__quon_sz=$(LC_ALL=C wc -c < "$__quon_dst" 2>/dev/null | tr -d ' \\r\\n'); fi; ` +
    `printf '__QUON_MOVE__%s__%s__%s__\\n' ${shellQuote(token)} "$__quon_rc" "\${__quon_sz:-0}"; ` +
    `unset __quon_dst __quon_rc __quon_sz\r`
  );
}

export function runRemoteShellCommand(token: string, command: string): string {
  return (
    `__quon_rc=0; { ${command} ; __quon_rc=$?; } 2>/dev/null; ` +
    `printf '__QUON_SH__%s__%s__\\n' ${shellQuote(token)} "$__quon_rc"\r`
  );
}

/**
 * A source path as the folder it is in and its own name, as dirname and basename would take it
 * apart (slashes at its end dropped). Done here rather than by the shell: a command substitution
 * strips every newline at the end of a name, and the page has the path exactly as listed.
 */
export function splitSourcePath(path: string): { parent: string; name: string } {
  const body = path.replace(/\/+$/, '');
  if (body === '') {
    return path.startsWith('/') ? { parent: '/', name: '/' } : { parent: '.', name: '' };
  }
  const cut = body.lastIndexOf('/');
  if (cut < 0) return { parent: '.', name: body };
  const parent = body.slice(0, cut).replace(/\/+$/, '');
  return { parent: parent === '' ? '/' : parent, name: body.slice(cut + 1) };
}

/** `name` inside the folder `parent` ("/" gives "/name", never "//name"). */
export function childPath(parent: string, name: string): string {
  return parent.endsWith('/') ? `${parent}${name}` : `${parent}/${name}`;
}

/** The archive a packing command of `token` writes for `sourcePath`: beside the source. */
export function archivePathFor(sourcePath: string, token: string): string {
  return childPath(splitSourcePath(sourcePath).parent, `.quon-download-${token}.tar.gz`);
}

/**
 * Packs `sourcePath` into "{its parent}/.quon-download-{token}.tar.gz". The parent, the name and
 * the archive's path are typed as literals: no shell step rewrites them. Every name goes after
 * "--", so a source called "-x dir" or "--files-from=..." is a name to tar and not an option, and
 * GNU tar is told --no-unquote before it, or it would read "\056\056\057x" in a name as "../x"
 * (BusyBox and BSD tar take names as they are). The archive is made in a subshell with umask
 * 077: it sits next to the source, and whoever may read the parent folder must not read a private
 * folder's contents through it. A hang-up (the tab or the page closed, the connection lost) kills
 * tar half-way: the subshell then removes the partial archive, which nobody would fetch or remove
 * from beside the user's files. It is compressed at gzip's fastest level, by pigz when the server
 * has it (GNU tar takes a compressor with options; other tars get plain -z).
 */
export function packRemoteSourceCommand(
  token: string,
  sourcePath: string,
  loginUser: string,
): string {
  const { parent, name } = splitSourcePath(sourcePath);
  return (
    `__quon_src=${shellQuote(childPath(parent, name))}; __quon_parent=${shellQuote(parent)}; ` +
    `__quon_name=${shellQuote(name)}; ` +
    `__quon_out=${shellQuote(archivePathFor(sourcePath, token))}; rm -f -- "$__quon_out"; ` +
    `if [ ! -e "$__quon_src" ]; then __quon_code=11; else ` +
    `__quon_z='gzip -1'; if command -v pigz >/dev/null 2>&1; then __quon_z='pigz -1'; fi; ` +
    `(umask 077; trap 'rm -f -- "$__quon_out"; exit 129' HUP TERM; ` +
    `if tar --version 2>/dev/null | grep -q 'GNU tar'; then ` +
    `tar --no-unquote -C "$__quon_parent" --use-compress-program="$__quon_z" ` +
    `-cf "$__quon_out" -- "$__quon_name"; ` +
    `else tar -C "$__quon_parent" -czf "$__quon_out" -- "$__quon_name"; fi); __quon_code=$?; ` +
    `if [ "$__quon_code" -eq 0 ] && [ "$(id -u 2>/dev/null)" = "0" ]; then ` +
    `chown -- ${shellQuote(loginUser)} "$__quon_out" >/dev/null 2>&1 || true; fi; fi; ` +
    `__quon_exist=""; if [ -f "$__quon_out" ]; then __quon_exist=1; fi; ` +
    `__quon_size=0; if [ -f "$__quon_out" ]; then ` +
    `__quon_size=$(LC_ALL=C wc -c < "$__quon_out" 2>/dev/null | tr -d ' \n\r'); ` +
    `[ -z "$__quon_size" ] && __quon_size=0; fi; ` +
    `__quon_stat="-"; if [ -e "$__quon_out" ]; then ` +
    `__quon_stat=$(LC_ALL=C ls -lad -- "$__quon_out" 2>/dev/null || echo "-"); fi; ` +
    `printf '__QUON_PACK__%s__%s__%s__%s__%s__%s__\\n' ${shellQuote(token)} "$__quon_code" ` +
    `"$__quon_exist" "$__quon_size" "$__quon_out" "$__quon_stat"; ` +
    `unset __quon_src __quon_out __quon_parent __quon_name __quon_code __quon_exist ` +
    `__quon_size __quon_stat __quon_z\r`
  );
}

// ---- Replies

export interface CwdReply {
  encoding: string;
  payload: string;
}
export interface MoveReply {
  status: number;
  size: number;
}
export interface ShReply {
  status: number;
}
export interface PackReply {
  status: number;
  exists: boolean;
  size: number;
  archivePath: string;
  listing: string;
}
export interface MarkerReplies {
  CWD: CwdReply;
  MOVE: MoveReply;
  SH: ShReply;
  PACK: PackReply;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Tokens as this page draws them (UUIDs); anything else is not a reply. */
const ANY_TOKEN = '[A-Za-z0-9-]+';

// A packing reply's path is "{parent}/.quon-download-{token}.tar.gz" and the listing is "-" or
// ls's line, which ends with that path. Both may hold "__" (a folder named "a__b"), so instead of
// stopping at the first "__" they run up to the archive name, which names the reply's own token.
function packPattern(token: string, archiveToken: string): string {
  const archive = `\\.quon-download-${archiveToken}\\.tar\\.gz`;
  return (
    `__QUON_PACK__(${token})__(\\d+)__(\\d*)__(\\d*)__` +
    `((?:[\\s\\S]*?${archive})?)__(-|[\\s\\S]*?${archive})__`
  );
}

function pattern(kind: MarkerKind, token: string, archiveToken = token): string {
  switch (kind) {
    case 'CWD':
      return `__QUON_CWD__(${token})__(hex|b64|base64)__([\\s\\S]*?)__`;
    case 'MOVE':
      return `__QUON_MOVE__(${token})__(\\d+)__(\\d*)__`;
    case 'SH':
      return `__QUON_SH__(${token})__(\\d+)__`;
    case 'PACK':
      return packPattern(token, archiveToken);
  }
}

function replyRegExp(kind: MarkerKind, token: string): RegExp {
  return new RegExp(pattern(kind, escapeRegExp(token)));
}

// For removal the token is any token; the archive name must repeat the same one.
const ANY_REPLY: Record<MarkerKind, RegExp> = {
  CWD: new RegExp(pattern('CWD', ANY_TOKEN), 'g'),
  MOVE: new RegExp(pattern('MOVE', ANY_TOKEN), 'g'),
  SH: new RegExp(pattern('SH', ANY_TOKEN), 'g'),
  PACK: new RegExp(pattern('PACK', ANY_TOKEN, '\\1'), 'g'),
};

function number(text: string | undefined): number {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) ? n : 0;
}

/** The reply of `kind` for `token` in `text`, parsed; null when there is none (yet). */
export function findReply<K extends MarkerKind>(
  kind: K,
  token: string,
  text: string,
): MarkerReplies[K] | null {
  const m = replyRegExp(kind, token).exec(text);
  if (!m) return null;
  const reply: MarkerReplies[MarkerKind] = (() => {
    switch (kind) {
      case 'CWD':
        return { encoding: m[2]!, payload: m[3]! };
      case 'MOVE':
        return { status: number(m[2]), size: number(m[3]) };
      case 'SH':
        return { status: number(m[2]) };
      case 'PACK':
        return {
          status: number(m[2]),
          exists: m[3] === '1',
          size: number(m[4]),
          archivePath: m[5]!.trim(),
          listing: m[6]!.trim(),
        };
    }
  })();
  return reply as MarkerReplies[K];
}

/** `text` without any complete reply of `kind`, whatever its token. */
export function removeReplies(kind: MarkerKind, text: string): string {
  return text.replace(ANY_REPLY[kind], '');
}

// ---- The working directory

/**
 * The directory a CWD reply carries. Throws when the payload is not valid hex, base64 or UTF-8.
 */
export function decodeCwd(encoding: string, payload: string): string {
  let bytes: Uint8Array;
  if (encoding === 'hex') {
    let digits = payload.replace(/[^0-9a-fA-F]/g, '');
    if (digits.length % 2 === 1) digits = `0${digits}`;
    bytes = new Uint8Array(digits.length / 2);
    for (let i = 0; i < bytes.length; i++) {
      bytes[i] = Number.parseInt(digits.slice(i * 2, i * 2 + 2), 16);
    }
  } else {
    const clean = payload.replace(/[^A-Za-z0-9+/=]/g, '');
    const binary = atob(clean);
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  }
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  return cleanCwd(text);
}

// eslint-disable-next-line no-control-regex
const OSC = /\x1b\][\s\S]*?(?:\x07|\x1b\\)/g;
// eslint-disable-next-line no-control-regex
const CSI = /\x1b\[[0-?]*[ -/]*[@-~]/g;
// eslint-disable-next-line no-control-regex
const CONTROLS = /[\x00-\x1f\x7f]/g;

// Not trimmed: a folder's name may end in blanks, and the browser must open in that folder.
function cleanCwd(text: string): string {
  const clean = text.replace(OSC, '').replace(CSI, '').replace(CONTROLS, '');
  return clean === '' ? '.' : clean;
}
