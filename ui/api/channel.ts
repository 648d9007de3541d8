// What a carrier of frames between page and backend offers the page (the desktop window's script
// messages, ./desktopTransport; browser mode's WebSocket, ./socketTransport; a fake backend in
// tests), and the fan-out of its event frames to the page's subscribers.
import { toDisposable, type Disposable } from '../lifecycle';
import type { EventFrame } from './contract';

export type FrameListener = (frame: EventFrame) => void;

export interface Transport {
  /**
   * Sends one command. Resolves with the result (null for an empty one); rejects with a
   * `BackendError` when the backend answered with a failure, or with a plain `Error` when the
   * channel itself failed.
   */
  call(cmd: string, args: unknown): Promise<unknown>;
  /** Sends one acknowledgement frame; nothing is answered. */
  sendAck(acks: Record<string, number>): void;
  /** Every event frame goes to every listener, in arrival order, until it is disposed. */
  onEvent(listener: FrameListener): Disposable;
  /**
   * Which connection to the backend events arrive on and acknowledgements go to now. The
   * backend counts output per connection, so an acknowledgement means something only on the
   * connection its output came by. Changes only where the carrier can reconnect.
   */
  connection(): number;
}

export class FrameListeners {
  private readonly set = new Set<FrameListener>();

  add(listener: FrameListener): Disposable {
    // A wrapper per registration, so the same function registered twice is two subscriptions.
    const entry: FrameListener = (frame) => listener(frame);
    this.set.add(entry);
    return toDisposable(() => this.set.delete(entry));
  }

  deliver(frame: EventFrame): void {
    for (const listener of [...this.set]) {
      // One broken subscriber must not keep the event from the others, nor throw back into the
      // backend's script evaluation.
      try {
        listener(frame);
      } catch (err) {
        console.error(`event handler for ${frame.event} failed`, err);
      }
    }
  }
}
