// The view's own coloured lines, as text for the terminal widget.

export const COLOR = {
  reset: '\x1b[0m',
  dim: '\x1b[2m',
  red: '\x1b[31m',
  green: '\x1b[32m',
  yellow: '\x1b[33m',
  cyan: '\x1b[36m',
} as const;

export type Color = keyof typeof COLOR;

const CRLF = '\r\n';

/** One line: colours, text, reset, line break; optionally an empty line before and after. */
export function colorLine(
  colors: readonly Color[],
  text: string,
  blankBefore = false,
  blankAfter = false,
): string {
  const body = colors.map((c) => COLOR[c]).join('') + text + COLOR.reset + CRLF;
  return (blankBefore ? CRLF : '') + body + (blankAfter ? CRLF : '');
}

export interface ServerLabel {
  host: string;
  port: number | string;
  username: string;
}

export function serverLine(serverName: string): string {
  return colorLine(['dim', 'cyan'], `[local] ${serverName}`);
}

export function connectingToLine(s: ServerLabel): string {
  return colorLine(
    ['dim', 'cyan'],
    `[local] Connecting to ${s.host}:${s.port} as ${s.username}...`,
    false,
    true,
  );
}

export interface StatusLike {
  status: string;
  code?: string | null;
  message?: string | null;
}

/** The lines an "ssh-status" event writes; empty when the event writes none for this view. */
export function statusLines(ev: StatusLike, remote: boolean): string {
  switch (ev.status) {
    case 'connecting':
      return remote ? colorLine(['dim', 'cyan'], '[local] Connecting...') : '';
    case 'connected':
      return remote
        ? colorLine(['green'], '[local] Connection established.') +
            colorLine(['dim'], '[local] Type commands below.', false, true)
        : '';
    case 'disconnected':
      return colorLine(
        ['yellow'],
        remote ? '[local] Disconnected.' : '[local] Local terminal closed.',
        true,
        true,
      );
    case 'error': {
      const text = ev.code === 'AUTH_FAILED' ? '账号或密码不正确' : ev.message || '未知错误';
      return colorLine(['red'], `[local] Error: ${text}.`, true, true);
    }
    default:
      return '';
  }
}

export function reconnectingLine(attempt: number): string {
  return colorLine(['yellow'], `[local] Reconnecting... attempt ${attempt}.`, true, true);
}
