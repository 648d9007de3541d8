// The one contract between page and backend: wire frames, command names, event names and the
// payloads and results the page reads. The backend declares the same things in its own headers;
// everything else in ui/api is internal to the page.

// ---- Wire frames (one JSON text per message, identical in the desktop window and browser mode)

/** page → backend: one command call. */
export interface CallFrame {
  id: number;
  cmd: string;
  args: unknown;
}

/** backend → page: the answer to the call with the same id. */
export type ReplyFrame =
  { id: number; ok: true; result?: unknown } | { id: number; ok: false; error: string };

/** backend → page: one pushed event. */
export interface EventFrame<E extends EventName = EventName> {
  event: E;
  payload: EventPayloads[E];
}

/**
 * page → backend: terminal output the page has written, in UTF-16 code units per session.
 * No id and no reply: it only opens the backend's output window again.
 */
export interface AckFrame {
  ack: Record<string, number>;
}

// ---- Commands

export const COMMANDS = [
  'get_server_list',
  'add_server',
  'edit_server',
  'delete_server',
  'ssh_connect',
  'ssh_send_cmd',
  'ssh_close',
  'ssh_resize',
  'local_terminal_open',
  'local_terminal_send',
  'local_terminal_close',
  'local_terminal_resize',
  'get_startup_intent',
  'consume_startup_intent',
  'pick_upload_files',
  'expand_upload_sources',
  'pick_backup_save_path',
  'save_backup_file',
  'pick_download_target_dir',
  'ssh_list_remote_dir',
  'ssh_ensure_remote_dir',
  'ssh_upload_file',
  'ssh_download_archive',
  'ssh_cancel_transfer',
  'page_storage_key',
  'pick_key_file',
  'check_login_method',
  'ssh_config_hosts',
  'ssh_host_key_probe',
  'ssh_host_key_accept',
  'ssh_host_key_forget',
] as const;

/** Commands of a benchmark build of the backend only: the page opened with "#bench" calls them. */
export const BENCH_COMMANDS = ['bench_emit_output', 'bench_report'] as const;

export type CommandName = (typeof COMMANDS)[number] | (typeof BENCH_COMMANDS)[number];

/** How a server logs in; absent: "password". */
export type AuthMethod = 'password' | 'key' | 'agent' | 'config';

/** A server without its password or passphrase. */
export interface ServerSummary {
  id: string;
  name: string;
  /** For "config": the ~/.ssh/config Host alias. */
  host: string;
  port: number;
  username: string;
  authMethod?: AuthMethod;
  /** "key": the private key file's local path. */
  keyPath?: string;
  /** Another saved server to go through. */
  jumpServerId?: string;
  /** A ~/.ssh/config alias as the first jump instead of a saved server. */
  jumpAlias?: string;
}

/** One local file to upload and where it goes below the target folder. */
export interface UploadSource {
  localPath: string;
  relativePath: string;
}

/** One entry of a remote listing. */
export interface RemoteEntry {
  name: string;
  entryType: string;
  sizeBytes: number | null;
  mtimeUnixSecs: number | null;
  modeBits: number | null;
  isDir: boolean;
  isFile: boolean;
}

export interface SessionResult {
  sessionId: string;
  /** Local terminals: the name of the shell program that runs in it ("bash", "zsh"). */
  shell?: string;
}
export interface UploadResult {
  remotePath: string;
}
export interface DownloadResult {
  localPath: string;
}
export interface CancelTransferResult {
  /** A transfer of that id was running; it stops at its next chunk. */
  found: boolean;
}
export interface ListRemoteDirResult {
  entries: RemoteEntry[];
  /** The listed directory's absolute path, as the server resolves it. */
  path?: string;
}
export interface StartupIntent {
  localDir: string | null;
}
export interface PageStorageKeyResult {
  /** The page storage's key, base64. */
  key: string;
}

/** Arguments of ssh_upload_file: the local file goes to `remoteDir`, as `remoteName` if given. */
export interface UploadFileArgs {
  sessionId: string;
  transferId: string;
  localPath: string;
  remoteDir: string;
  remoteName?: string;
}

/** Arguments of ssh_download_archive: `remotePath` is packed already; `sourceName` its name. */
export interface DownloadArchiveArgs {
  sessionId: string;
  transferId: string;
  remotePath: string;
  localDir: string;
  sourceName?: string;
}

/** One hop on the way to a server, with its secrets decrypted. */
export interface JumpHop {
  /** For a config alias: the alias. */
  host: string;
  port: number;
  username: string;
  password?: string;
  authMethod: AuthMethod;
  keyPath?: string;
  passphrase?: string;
  /** Set for a ~/.ssh/config alias (then `host` is the alias too). */
  alias?: string;
}

export interface ConnectArgs {
  serverId: string;
  host: string;
  port: number;
  username: string;
  /** Empty for the methods that take none. */
  password: string;
  authMethod?: AuthMethod;
  keyPath?: string;
  passphrase?: string;
  /** From the outermost hop to the last one before the server. */
  jumps?: JumpHop[];
}

export interface CheckLoginMethodArgs {
  authMethod: AuthMethod;
  keyPath?: string;
  alias?: string;
}

/** A concrete Host entry of ~/.ssh/config as `ssh -G` resolves it. */
export interface SshConfigHost {
  alias: string;
  hostName: string;
  port: number;
  user: string;
  identityFile?: string;
  proxyJump?: string;
}

export type HostKeyState = 'known' | 'unknown' | 'changed';

/** Where one host is reached: directly, or through `jumps`; `alias` for a config alias. */
export interface HostKeyProbeArgs {
  host: string;
  port: number;
  jumps?: JumpHop[];
  alias?: string;
}

export interface HostKeyProbeResult {
  state: HostKeyState;
  /** "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ... */
  keyType: string;
  /** As `ssh-keygen -lf` prints it: "SHA256:" and base64 without padding. */
  fingerprint: string;
  /** base64 of the key blob. */
  key: string;
  /** "changed": where the old entry is. */
  knownHosts?: { file: string; line: number };
  oldFingerprint?: string;
  /** Where the key was met, when the backend tells: a config alias resolved by `ssh -G`. */
  host?: string;
  port?: number;
}

/**
 * `alias` is not needed for a plain host; for a config alias it lets the backend record the key
 * under the name ssh checks, as the probe resolved it.
 */
export interface HostKeyAcceptArgs {
  host: string;
  port: number;
  keyType: string;
  key: string;
  fingerprint: string;
  alias?: string;
}

export interface HostKeyForgetArgs {
  host: string;
  port: number;
  file: string;
  line: number;
  alias?: string;
}

interface SessionArgs {
  sessionId: string;
}
interface SendArgs extends SessionArgs {
  data: string;
}
interface ResizeArgs extends SessionArgs {
  cols: number;
  rows: number;
}
type NoArgs = Record<string, never>;
/** A command the page does not call: nothing is known of its arguments or its result here. */
interface Unread {
  args: Record<string, unknown>;
  result: unknown;
}

/**
 * What each command takes (in the page's camelCase spelling; ./invoke tries the others) and what
 * it answers. Every command name must have its entry: `invoke` is keyed by them.
 */
export interface CommandSignatures {
  get_server_list: Unread;
  add_server: Unread;
  edit_server: Unread;
  delete_server: Unread;
  ssh_connect: { args: ConnectArgs; result: SessionResult };
  ssh_send_cmd: { args: SendArgs; result: null };
  ssh_close: { args: SessionArgs; result: null };
  ssh_resize: { args: ResizeArgs; result: null };
  local_terminal_open: { args: { workingDir?: string }; result: SessionResult };
  local_terminal_send: { args: SendArgs; result: null };
  local_terminal_close: { args: SessionArgs; result: null };
  local_terminal_resize: { args: ResizeArgs; result: null };
  get_startup_intent: { args: NoArgs; result: StartupIntent };
  consume_startup_intent: { args: NoArgs; result: StartupIntent | null };
  /** The chosen files; null or an empty list when the picker was cancelled. */
  pick_upload_files: { args: { defaultDir?: string }; result: string[] | null };
  expand_upload_sources: { args: { paths: string[] }; result: UploadSource[] };
  pick_backup_save_path: { args: { defaultFileName: string }; result: string | null };
  save_backup_file: { args: { path: string; content: string }; result: null };
  pick_download_target_dir: { args: NoArgs; result: string | null };
  ssh_list_remote_dir: {
    args: { sessionId: string; remoteDir: string };
    result: ListRemoteDirResult;
  };
  ssh_ensure_remote_dir: Unread;
  ssh_upload_file: { args: UploadFileArgs; result: UploadResult };
  ssh_download_archive: { args: DownloadArchiveArgs; result: DownloadResult };
  ssh_cancel_transfer: { args: { transferId: string }; result: CancelTransferResult };
  /** Browser mode: `legacyKey` is a key the page kept itself before, for the backend to adopt. */
  page_storage_key: { args: { legacyKey?: string }; result: PageStorageKeyResult };
  /** A native open dialog for a private key file; null when cancelled. */
  pick_key_file: { args: NoArgs; result: { path: string | null } };
  /** null when usable; otherwise fails with the reason. */
  check_login_method: { args: CheckLoginMethodArgs; result: null };
  ssh_config_hosts: { args: NoArgs; result: SshConfigHost[] };
  ssh_host_key_probe: { args: HostKeyProbeArgs; result: HostKeyProbeResult };
  /** Records the key, hashed, in ~/.ssh/known_hosts (never in the system file). */
  ssh_host_key_accept: { args: HostKeyAcceptArgs; result: null };
  /** Removes that one entry from the user's known_hosts. */
  ssh_host_key_forget: { args: HostKeyForgetArgs; result: null };
  bench_emit_output: { args: { sessionId: string; count: number; size: number }; result: null };
  /** `done` ends the benchmark run once the text is printed. */
  bench_report: { args: { text: string; done?: string }; result: null };
}

export type CommandArgs<C extends CommandName> = CommandSignatures[C]['args'];
export type CommandResult<C extends CommandName> = CommandSignatures[C]['result'];

// ---- Events

export const EVENTS = [
  'ssh-output',
  'ssh-status',
  'ssh-upload-progress',
  'ssh-download-progress',
  'app-debug',
  // From the desktop window only: native file drops with their local paths.
  'window-file-drop',
] as const;

export type EventName = (typeof EVENTS)[number];

export interface OutputEvent {
  sessionId: string;
  data: string;
  /**
   * Where `data` starts in the session's output to this page, in UTF-16 units of the decoded
   * text, counted over every connection of the page. After the page reconnects, the backend
   * sends again what the page had not acknowledged, so an event may start before what the page
   * already has. Absent where output is never sent twice (the desktop window).
   */
  position?: number;
}

export type SessionStatus = 'connecting' | 'connected' | 'error' | 'disconnected';

export interface StatusEvent {
  sessionId: string;
  status: SessionStatus | string;
  code: string | null;
  message: string | null;
  /** Its place among the session's statuses, for a page that can reconnect (see StatusSequence). */
  seq?: number;
}

export type TransferStatus = 'starting' | 'progress' | 'extracting' | 'completed';

export interface UploadProgressEvent {
  sessionId: string;
  transferId: string;
  fileName: string;
  localPath: string;
  remotePath: string;
  bytesSent: number;
  totalBytes: number;
  status: TransferStatus | string;
  message: string | null;
}

export interface DownloadProgressEvent {
  sessionId: string;
  transferId: string;
  remotePath: string;
  localPath: string;
  bytesReceived: number;
  totalBytes: number;
  status: TransferStatus | string;
  message: string | null;
}

export interface DebugRecord {
  tsMs: number;
  scope: string;
  message: string;
  sessionId: string | null;
  serverId: string | null;
}

export interface WindowFileDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  /** Physical pixels within the web view; null when the event has no position. */
  position: { x: number; y: number } | null;
  paths: string[];
}

export interface EventPayloads {
  'ssh-output': OutputEvent;
  'ssh-status': StatusEvent;
  'ssh-upload-progress': UploadProgressEvent;
  'ssh-download-progress': DownloadProgressEvent;
  'app-debug': DebugRecord;
  'window-file-drop': WindowFileDropEvent;
}

/** Payloads of the four events that belong to one terminal session. */
export type SessionEventName = Exclude<EventName, 'app-debug' | 'window-file-drop'>;
