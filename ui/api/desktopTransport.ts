// The desktop window's carrier (WebKitGTK): a script message handler whose postMessage() answers
// each call through its promise, and a global function the backend calls with batches of event
// frames.
import type { AckFrame, CallFrame } from './contract';
import { isEventFrame, isReplyFrame, messageOf, parseJson, settleReply } from './codec';
import { FrameListeners, type Transport } from './channel';

export interface QuonMessageHandler {
  postMessage(message: string): unknown;
}

/** The parts of `window` the desktop carrier uses. */
export interface DesktopHost {
  webkit?: { messageHandlers?: { quon?: QuonMessageHandler } };
  __quonDeliver?: (frames: unknown) => void;
}

export function desktopHandler(host: DesktopHost): QuonMessageHandler | undefined {
  return host.webkit?.messageHandlers?.quon;
}

export function createDesktopTransport(host: DesktopHost): Transport {
  const handler = desktopHandler(host);
  if (!handler) throw new Error('desktop message handler "quon" is missing');
  const listeners = new FrameListeners();
  let nextId = 1;

  // The backend evaluates `__quonDeliver([...])` on the main loop with the event frames it has
  // gathered since the last delivery, oldest first.
  host.__quonDeliver = (frames: unknown) => {
    const list = Array.isArray(frames) ? frames : [frames];
    for (const item of list) {
      const frame = typeof item === 'string' ? parseJson(item) : item;
      if (isEventFrame(frame)) listeners.deliver(frame);
    }
  };

  return {
    async call(cmd, args) {
      const frame: CallFrame = { id: nextId++, cmd, args };
      let reply: unknown;
      try {
        reply = await handler.postMessage(JSON.stringify(frame));
      } catch (err) {
        throw new Error(`${cmd}: ${messageOf(err)}`);
      }
      const parsed = typeof reply === 'string' ? parseJson(reply) : reply;
      if (!isReplyFrame(parsed)) throw new Error(`${cmd}: unreadable reply from backend`);
      return settleReply(parsed);
    },
    sendAck(acks) {
      const frame: AckFrame = { ack: acks };
      try {
        // The handler answers every message; an acknowledgement's answer means nothing.
        Promise.resolve(handler.postMessage(JSON.stringify(frame))).catch(() => undefined);
      } catch {
        // A window that is closing; the backend forgets its output window anyway.
      }
    },
    onEvent: (listener) => listeners.add(listener),
    // The window's one channel never breaks and comes back.
    connection: () => 0,
  };
}
