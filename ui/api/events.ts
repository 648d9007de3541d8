// Event subscriptions. Each is in place when the call returns and hands back a Disposable that
// its owner keeps (in its DisposableStore) and disposes when it ends; disposing twice is harmless.
import type { Disposable } from '../lifecycle';
import type {
  DebugRecord,
  DownloadProgressEvent,
  EventName,
  EventPayloads,
  OutputEvent,
  SessionEventName,
  StatusEvent,
  UploadProgressEvent,
} from './contract';
import { pushDebugRecord } from './debugLog';
import { getTransport } from './transport';

/** Calls `handler` with the payload of every `event` from now on. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Disposable {
  return getTransport().onEvent((frame) => {
    if (frame.event === event) handler(frame.payload as EventPayloads[E]);
  });
}

/** Like `listen`, for payloads of one terminal session only. */
export function listenSession<E extends SessionEventName>(
  event: E,
  sessionId: string,
  handler: (payload: EventPayloads[E]) => void,
): Disposable {
  return listen(event, (payload) => {
    if (payload && payload.sessionId === sessionId) handler(payload);
  });
}

export function onSessionOutput(
  sessionId: string,
  handler: (payload: OutputEvent) => void,
): Disposable {
  return listenSession('ssh-output', sessionId, handler);
}

export function onSessionStatus(
  sessionId: string,
  handler: (payload: StatusEvent) => void,
): Disposable {
  return listenSession('ssh-status', sessionId, handler);
}

export function onSessionUploadProgress(
  sessionId: string,
  handler: (payload: UploadProgressEvent) => void,
): Disposable {
  return listenSession('ssh-upload-progress', sessionId, handler);
}

export function onSessionDownloadProgress(
  sessionId: string,
  handler: (payload: DownloadProgressEvent) => void,
): Disposable {
  return listenSession('ssh-download-progress', sessionId, handler);
}

/** Every "ssh-status"; the workspace matches them to its tabs itself. */
export function onAnyStatus(handler: (payload: StatusEvent) => void): Disposable {
  return listen('ssh-status', handler);
}

/** Appends every backend "app-debug" record to the debug log. */
export function listenAppDebug(): Disposable {
  return listen('app-debug', (record: DebugRecord) => pushDebugRecord(record));
}
