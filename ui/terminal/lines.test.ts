import { describe, expect, it } from 'vitest';
import { colorLine, connectingToLine, reconnectingLine, serverLine, statusLines } from './lines';

describe("the view's own lines", () => {
  it('colour, text, reset and CRLF, with optional empty lines around', () => {
    expect(colorLine(['green'], 'ok')).toBe('\x1b[32mok\x1b[0m\r\n');
    expect(colorLine(['red'], 'x', true, true)).toBe('\r\n\x1b[31mx\x1b[0m\r\n\r\n');
    expect(serverLine('web-1')).toBe('\x1b[2m\x1b[36m[local] web-1\x1b[0m\r\n');
    expect(connectingToLine({ host: 'h', port: 22, username: 'u' })).toBe(
      '\x1b[2m\x1b[36m[local] Connecting to h:22 as u...\x1b[0m\r\n\r\n',
    );
    expect(reconnectingLine(3)).toBe('\r\n\x1b[33m[local] Reconnecting... attempt 3.\x1b[0m\r\n\r\n');
  });

  it.each([
    ['connecting, remote', { status: 'connecting' }, true, '\x1b[2m\x1b[36m[local] Connecting...\x1b[0m\r\n'],
    ['connecting, local', { status: 'connecting' }, false, ''],
    [
      'connected, remote',
      { status: 'connected' },
      true,
      '\x1b[32m[local] Connection established.\x1b[0m\r\n\x1b[2m[local] Type commands below.\x1b[0m\r\n\r\n',
    ],
    ['connected, local', { status: 'connected' }, false, ''],
    ['disconnected, remote', { status: 'disconnected' }, true, '\r\n\x1b[33m[local] Disconnected.\x1b[0m\r\n\r\n'],
    ['disconnected, local', { status: 'disconnected' }, false, '\r\n\x1b[33m[local] Local terminal closed.\x1b[0m\r\n\r\n'],
    ['error AUTH_FAILED', { status: 'error', code: 'AUTH_FAILED', message: 'x' }, true, '\r\n\x1b[31m[local] Error: 账号或密码不正确.\x1b[0m\r\n\r\n'],
    ['error with message', { status: 'error', code: 'TCP_TIMEOUT', message: '连接超时' }, false, '\r\n\x1b[31m[local] Error: 连接超时.\x1b[0m\r\n\r\n'],
    ['error without message', { status: 'error', code: null, message: null }, true, '\r\n\x1b[31m[local] Error: 未知错误.\x1b[0m\r\n\r\n'],
    ['unknown status', { status: 'weird' }, true, ''],
  ])('status %s', (_name, ev, remote, text) => {
    expect(statusLines(ev, remote)).toBe(text);
  });
});
