// A WebSocket double for the transport tests: records what is sent and is opened, fed and dropped
// by the test. Not part of the page bundle.
import type { SocketLike } from './socketTransport';

export class FakeSocket implements SocketLike {
  readyState = 0;
  binaryType = 'blob';
  readonly sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.sent.push(data);
  }
  close(): void {
    this.readyState = 3;
  }
  // Driven by the test:
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frame: unknown): void {
    const binary = frame instanceof ArrayBuffer;
    this.onmessage?.({ data: typeof frame === 'string' || binary ? frame : JSON.stringify(frame) });
  }
  drop(): void {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
  frames(): { id: number; cmd: string; args: unknown }[] {
    return this.sent.map((t) => JSON.parse(t) as { id: number; cmd: string; args: unknown });
  }
}
