// Event subscriptions. Every subscription hands back an unsubscribe that its owner keeps and calls
// when it ends; unsubscribing twice is harmless.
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
import { getTransport, type Unsubscribe } from './transport';

export type { Unsubscribe } from './transport';

/**
 * Calls `handler` with the payload of every `event` from now on. Resolves once the registration
 * is in place, so an owner can register several in a fixed order.
 */
export async function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unsubscribe> {
  const off = getTransport().onEvent((frame) => {
    if (frame.event === event) handler(frame.payload as EventPayloads[E]);
  });
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    off();
  };
}

/** Like `listen`, for payloads of one terminal session only. */
export function listenSession<E extends SessionEventName>(
  event: E,
  sessionId: string,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unsubscribe> {
  return listen(event, (payload) => {
    if (payload && payload.sessionId === sessionId) handler(payload);
  });
}

export function onSessionOutput(
  sessionId: string,
  handler: (payload: OutputEvent) => void,
): Promise<Unsubscribe> {
  return listenSession('ssh-output', sessionId, handler);
}

export function onSessionStatus(
  sessionId: string,
  handler: (payload: StatusEvent) => void,
): Promise<Unsubscribe> {
  return listenSession('ssh-status', sessionId, handler);
}

export function onSessionUploadProgress(
  sessionId: string,
  handler: (payload: UploadProgressEvent) => void,
): Promise<Unsubscribe> {
  return listenSession('ssh-upload-progress', sessionId, handler);
}

export function onSessionDownloadProgress(
  sessionId: string,
  handler: (payload: DownloadProgressEvent) => void,
): Promise<Unsubscribe> {
  return listenSession('ssh-download-progress', sessionId, handler);
}

/** Every "ssh-status"; the workspace matches them to its tabs itself. */
export function onAnyStatus(handler: (payload: StatusEvent) => void): Promise<Unsubscribe> {
  return listen('ssh-status', handler);
}

/** Appends every backend "app-debug" record to the debug log. */
export function listenAppDebug(): Promise<Unsubscribe> {
  return listen('app-debug', (record: DebugRecord) => pushDebugRecord(record));
}

/**
 * The subscriptions of one owner (a component). Registrations still in flight when the owner
 * disposes are undone as soon as they land, so nothing outlives its owner.
 */
export class SubscriptionBag {
  private offs: Unsubscribe[] = [];
  private generation = 0;

  /** Adds one subscription; resolves once it is registered (or already undone). */
  async add(registration: Promise<Unsubscribe> | Unsubscribe): Promise<void> {
    const generation = this.generation;
    const off = await registration;
    if (generation !== this.generation) off();
    else this.offs.push(off);
  }

  /** Undoes every subscription, in the order they were added. */
  dispose(): void {
    this.generation++;
    const offs = this.offs;
    this.offs = [];
    for (const off of offs) off();
  }
}
