// A backend double for the page's unit tests: answers calls through a handler and pushes events
// on demand. Not part of the page bundle.
import type { EventFrame, EventName, EventPayloads } from './contract';
import { toDisposable, type Disposable } from '../lifecycle';
import type { FrameListener, Transport } from './channel';
import { BackendError } from './codec';

export interface RecordedCall {
  cmd: string;
  args: unknown;
}

/** Returns the result, throws a string for a backend failure, or returns a promise. */
export type FakeHandler = (cmd: string, args: unknown) => unknown;

export class FakeBackend implements Transport {
  readonly calls: RecordedCall[] = [];
  readonly acks: Record<string, number>[] = [];
  /** What `connection()` answers; a test moves it on to stand for a reconnect. */
  connectionNumber = 1;
  private readonly listeners = new Set<FrameListener>();

  constructor(public handler: FakeHandler = () => null) {}

  async call(cmd: string, args: unknown): Promise<unknown> {
    this.calls.push({ cmd, args });
    try {
      return await this.handler(cmd, args);
    } catch (err) {
      throw typeof err === 'string' ? new BackendError(err) : err;
    }
  }

  sendAck(acks: Record<string, number>): void {
    this.acks.push(acks);
  }

  connection(): number {
    return this.connectionNumber;
  }

  onEvent(listener: FrameListener): Disposable {
    const entry: FrameListener = (f) => listener(f);
    this.listeners.add(entry);
    return toDisposable(() => this.listeners.delete(entry));
  }

  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void {
    const frame = { event, payload } as EventFrame;
    for (const l of [...this.listeners]) l(frame);
  }

  get listenerCount(): number {
    return this.listeners.size;
  }
}

/** The text the backend's dispatcher answers for a key it could not find. */
export function missingKey(cmd: string, key: string): string {
  return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
}
