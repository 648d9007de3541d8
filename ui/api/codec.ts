// The frames as they cross the wire, for both carriers: reading what the backend sent (JSON text,
// or a binary frame of terminal output in browser mode) and what a reply means for its caller.
import type { EventFrame, ReplyFrame } from './contract';

/** A failure answered by the backend. Its message is the backend's text, unchanged. */
export class BackendError extends Error {
  constructor(text: string) {
    super(text);
    this.name = 'BackendError';
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function isEventFrame(v: unknown): v is EventFrame {
  return isObject(v) && typeof v.event === 'string';
}

export function isReplyFrame(v: unknown): v is ReplyFrame {
  return isObject(v) && typeof v.id === 'number' && typeof v.ok === 'boolean';
}

/** The value of a JSON text; undefined for text that is not JSON. */
export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/**
 * Terminal output in browser mode comes as binary frames rather than "ssh-output" event frames:
 * byte 0 is OUTPUT_FRAME_KIND, byte 1 the length n of the session id, then the id and the output,
 * both UTF-8. The backend sends whole UTF-8, and the event a frame stands for is acknowledged by
 * the UTF-16 length of its decoded data, as any "ssh-output" is.
 *
 * A POSITIONED_OUTPUT_FRAME_KIND frame has, between the id and the output, the event's position
 * (see `OutputEvent.position`) as an unsigned 64-bit big-endian integer.
 */
export const OUTPUT_FRAME_KIND = 1;
export const POSITIONED_OUTPUT_FRAME_KIND = 2;
const POSITION_BYTES = 8;
const utf8 = new TextDecoder();

/** The "ssh-output" event frame a binary frame stands for; undefined for anything else. */
export function decodeOutputFrame(bytes: Uint8Array): EventFrame | undefined {
  if (bytes.length < 2) return undefined;
  const kind = bytes[0];
  if (kind !== OUTPUT_FRAME_KIND && kind !== POSITIONED_OUTPUT_FRAME_KIND) return undefined;
  const idEnd = 2 + bytes[1]!;
  if (idEnd === 2) return undefined;
  const dataStart = kind === POSITIONED_OUTPUT_FRAME_KIND ? idEnd + POSITION_BYTES : idEnd;
  if (bytes.length < dataStart) return undefined;
  const sessionId = utf8.decode(bytes.subarray(2, idEnd));
  const data = utf8.decode(bytes.subarray(dataStart));
  if (kind === OUTPUT_FRAME_KIND) return { event: 'ssh-output', payload: { sessionId, data } };
  const view = new DataView(bytes.buffer, bytes.byteOffset + idEnd, POSITION_BYTES);
  // Exact up to 2^53 units, far more output than one session shows.
  const position = Number(view.getBigUint64(0));
  return { event: 'ssh-output', payload: { sessionId, data, position } };
}

export function isBinary(data: unknown): data is ArrayBuffer {
  return data instanceof ArrayBuffer || Object.prototype.toString.call(data) === '[object ArrayBuffer]';
}

export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The outcome a reply frame stands for: its result, or a `BackendError` with its text. */
export function settleReply(reply: ReplyFrame): unknown {
  if (reply.ok) return reply.result ?? null;
  throw new BackendError(typeof reply.error === 'string' ? reply.error : String(reply.error));
}
