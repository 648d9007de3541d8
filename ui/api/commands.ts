// One thin call per command, each with its argument shapes and time limit.
import type {
  CancelTransferResult,
  CheckLoginMethodArgs,
  ConnectArgs,
  DownloadResult,
  HostKeyAcceptArgs,
  HostKeyForgetArgs,
  HostKeyProbeArgs,
  HostKeyProbeResult,
  ListRemoteDirResult,
  SessionResult,
  SshConfigHost,
  StartupIntent,
  UploadResult,
  UploadSource,
} from './contract';
import { CAMEL_SHAPES, invokeCommand, invokeWithTimeout } from './invoke';

/** Time limits in milliseconds; 0 means none (transfers run as long as they need). */
export const LIMITS = {
  connect: 5000,
  terminal: 2000,
  listing: 120000,
  picker: 120000,
  transfer: 0,
  /** Reading a key file, the agent's socket or ~/.ssh/config. */
  loginCheck: 10000,
  /** `ssh -G` once per Host entry. */
  configHosts: 60000,
  /** A key exchange with the host, through its jumps. */
  hostKey: 20000,
} as const;

/**
 * `onLate` hears a session that was created after the time limit had already failed the call: the
 * caller never took it and has to close it.
 */
export function sshConnect(
  a: ConnectArgs,
  onLate?: (result: SessionResult) => void,
): Promise<SessionResult> {
  const { serverId, host, port, username, password, authMethod, keyPath, passphrase, jumps } = a;
  return invokeCommand(
    'ssh_connect',
    {
      serverId,
      host,
      port,
      username,
      password,
      authMethod,
      keyPath,
      passphrase,
      jumps: jumps && jumps.length > 0 ? jumps : undefined,
    },
    LIMITS.connect,
    { onLate },
  );
}

export function sshSendCmd(sessionId: string, data: string): Promise<null> {
  return invokeCommand('ssh_send_cmd', { sessionId, data }, LIMITS.terminal);
}

export function sshClose(sessionId: string): Promise<null> {
  return invokeCommand('ssh_close', { sessionId }, LIMITS.terminal);
}

export function sshResize(sessionId: string, cols: number, rows: number): Promise<null> {
  return invokeCommand('ssh_resize', { sessionId, cols, rows }, LIMITS.terminal);
}

export interface UploadArgs {
  sessionId: string;
  transferId: string;
  localPath: string;
  remoteDir: string;
  /** Left out: the backend names the remote file after the local one. */
  remoteName?: string | null;
}

export function sshUploadFile(a: UploadArgs): Promise<UploadResult> {
  const { sessionId, transferId, localPath, remoteDir } = a;
  const remoteName = a.remoteName || undefined;
  return invokeCommand(
    'ssh_upload_file',
    { sessionId, transferId, localPath, remoteDir, remoteName },
    LIMITS.transfer,
  );
}

export interface DownloadArgs {
  sessionId: string;
  transferId: string;
  remotePath: string;
  localDir: string;
  /** The source's own name: every entry of the archive must lie under it. */
  sourceName?: string | null;
}

export function sshDownloadArchive(a: DownloadArgs): Promise<DownloadResult> {
  const { sessionId, transferId, remotePath, localDir } = a;
  const sourceName = a.sourceName || undefined;
  return invokeCommand(
    'ssh_download_archive',
    { sessionId, transferId, remotePath, localDir, sourceName },
    LIMITS.transfer,
  );
}

/**
 * Stops the upload or download running under `transferId` at its next chunk; it removes its
 * temporary files and its own call fails with "transfer cancelled".
 */
export function sshCancelTransfer(transferId: string): Promise<CancelTransferResult> {
  return invokeCommand('ssh_cancel_transfer', { transferId }, LIMITS.terminal);
}

export function sshListRemoteDir(
  sessionId: string,
  remoteDir: string,
): Promise<ListRemoteDirResult> {
  return invokeCommand('ssh_list_remote_dir', { sessionId, remoteDir }, LIMITS.listing);
}

/** The chosen files, or null (or an empty list) when the picker was cancelled. */
export function pickUploadFiles(defaultDir?: string | null): Promise<string[] | null> {
  return invokeCommand('pick_upload_files', { defaultDir: defaultDir || undefined }, LIMITS.picker);
}

export function expandUploadSources(paths: string[]): Promise<UploadSource[]> {
  return invokeCommand('expand_upload_sources', { paths }, LIMITS.picker, { shapes: CAMEL_SHAPES });
}

export function localTerminalOpen(workingDir?: string | null): Promise<SessionResult> {
  return invokeCommand(
    'local_terminal_open',
    { workingDir: workingDir || undefined },
    LIMITS.connect,
  );
}

export function localTerminalSend(sessionId: string, data: string): Promise<null> {
  return invokeCommand('local_terminal_send', { sessionId, data }, LIMITS.terminal);
}

export function localTerminalClose(sessionId: string): Promise<null> {
  return invokeCommand('local_terminal_close', { sessionId }, LIMITS.terminal);
}

export function localTerminalResize(sessionId: string, cols: number, rows: number): Promise<null> {
  return invokeCommand('local_terminal_resize', { sessionId, cols, rows }, LIMITS.terminal);
}

// ---- Direct calls: one argument object, no fallback, no limit

/** null, or the start-up folder (once: the backend forgets it after the first read). */
export function consumeStartupIntent(): Promise<StartupIntent | null> {
  return invokeWithTimeout('consume_startup_intent', {}, 0);
}

export function pickDownloadTargetDir(): Promise<string | null> {
  return invokeWithTimeout('pick_download_target_dir', {}, 0);
}

export function pickBackupSavePath(defaultFileName: string): Promise<string | null> {
  return invokeWithTimeout('pick_backup_save_path', { defaultFileName }, 0);
}

export function saveBackupFile(path: string, content: string): Promise<null> {
  return invokeWithTimeout('save_backup_file', { path, content }, 0);
}

// ---- Logins and host keys: one argument object (camelCase), no fallback

/** The chosen private key file, or null when the dialog was cancelled. */
export async function pickKeyFile(): Promise<string | null> {
  const answer = await invokeWithTimeout('pick_key_file', {}, 0);
  return typeof answer?.path === 'string' && answer.path !== '' ? answer.path : null;
}

/** Resolves when the login method can be used; fails with the reason otherwise. */
export function checkLoginMethod(a: CheckLoginMethodArgs): Promise<null> {
  return invokeWithTimeout('check_login_method', a, LIMITS.loginCheck);
}

export function sshConfigHosts(): Promise<SshConfigHost[]> {
  return invokeWithTimeout('ssh_config_hosts', {}, LIMITS.configHosts);
}

export function sshHostKeyProbe(a: HostKeyProbeArgs): Promise<HostKeyProbeResult> {
  return invokeWithTimeout('ssh_host_key_probe', a, LIMITS.hostKey);
}

export function sshHostKeyAccept(a: HostKeyAcceptArgs): Promise<null> {
  return invokeWithTimeout('ssh_host_key_accept', a, LIMITS.loginCheck);
}

export function sshHostKeyForget(a: HostKeyForgetArgs): Promise<null> {
  return invokeWithTimeout('ssh_host_key_forget', a, LIMITS.loginCheck);
}

// ---- Terminal operations by tab kind

/** "local" for the local terminal tab; remote tabs use "ssh". */
export type TabKind = 'local' | 'ssh' | (string & {});

export function terminalSend(kind: TabKind, sessionId: string, data: string): Promise<null> {
  return kind === 'local' ? localTerminalSend(sessionId, data) : sshSendCmd(sessionId, data);
}

export function terminalClose(kind: TabKind, sessionId: string): Promise<null> {
  return kind === 'local' ? localTerminalClose(sessionId) : sshClose(sessionId);
}

export function terminalResize(
  kind: TabKind,
  sessionId: string,
  cols: number,
  rows: number,
): Promise<null> {
  return kind === 'local'
    ? localTerminalResize(sessionId, cols, rows)
    : sshResize(sessionId, cols, rows);
}
