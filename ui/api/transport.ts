// The page's one transport: how frames travel between page and backend is chosen here, once. The
// frames are the same in both shells; only the carrier differs:
//  - desktop window (WebKitGTK): ./desktopTransport;
//  - browser mode: one WebSocket to the loopback server that served the page, ./socketTransport.
// Everything above this file sees only the `Transport` interface (./channel), so tests plug in a
// fake backend.
import { toDisposable } from '../lifecycle';
import { AckBatcher } from './acks';
import type { Transport } from './channel';
import { pushDebugLog } from './debugLog';
import { createDesktopTransport, desktopHandler, type DesktopHost } from './desktopTransport';
import { ipcAttempt, launchToken } from './pageToken';
import { CONNECTION_CLOSED, createWebSocketTransport, ipcUrl, newPageId } from './socketTransport';

/** Fails every call: a page loaded with neither shell around it (a plain file, a unit test). */
function unavailableTransport(): Transport {
  return {
    call: (cmd) => Promise.reject(new Error(`${cmd}: no backend transport`)),
    sendAck: () => undefined,
    onEvent: () => toDisposable(() => undefined),
    connection: () => 0,
  };
}

function detectTransport(): Transport {
  const g = globalThis as unknown as DesktopHost & {
    location?: { protocol: string; host: string };
  };
  if (desktopHandler(g)) return createDesktopTransport(g);
  if (typeof WebSocket === 'function' && g.location) {
    let everOpen = false;
    const token = launchToken();
    if (!token) pushDebugLog('ui.ipc', 'no launch token in this tab: open the address the backend printed');
    return createWebSocketTransport({
      // One id for this load of the page, kept by every reconnect.
      url: ipcUrl(g.location, newPageId()),
      authenticate: (url) => ipcAttempt(url, token ?? ''),
      resumeCalls: true,
      onStateChange: (state, retryInMs) => {
        if (state === 'open') {
          if (everOpen) pushDebugLog('ui.ipc', 'backend connection open again');
          everOpen = true;
        } else {
          pushDebugLog('ui.ipc', `${CONNECTION_CLOSED}; retry in ${retryInMs}ms`);
        }
      },
    });
  }
  return unavailableTransport();
}

let active: Transport | null = null;
let acks: AckBatcher | null = null;

/** The transport of this page, chosen on first use. */
export function getTransport(): Transport {
  active ??= detectTransport();
  return active;
}

/** Replaces the page's transport (tests plug in a fake backend); null chooses again on next use. */
export function setTransport(transport: Transport | null): void {
  acks?.discard();
  acks = null;
  active = transport;
}

/** The connection output arriving now comes by: read it while handling the event. */
export function currentConnection(): number {
  return getTransport().connection();
}

/**
 * The terminal has written `units` UTF-16 code units (`data.length`) of the session's
 * "ssh-output" that arrived on `connection` (`currentConnection()` when it arrived); the backend
 * may send that much more. Nothing is sent for a connection that has since been replaced.
 */
export function ackOutput(sessionId: string, units: number, connection: number): void {
  acks ??= new AckBatcher((batch) => getTransport().sendAck(batch), undefined, currentConnection);
  acks.add(sessionId, units, connection);
}
