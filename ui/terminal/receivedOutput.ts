// What of each session's output the page already has, so that output the backend sends again
// after the page's connection came back is shown once.
//
// The backend keeps every unit the page has not acknowledged and, on the page's next connection,
// sends it again ahead of newer output: the page may have received some of it on the connection
// that broke. Each event says where it starts in the session's output (`OutputEvent.position`);
// what lies before the received end was had already.

/** What to do with one event: show `fresh`; `skipped` units at its start were had already. */
export interface TakenOutput {
  fresh: string;
  skipped: number;
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

export class ReceivedOutput {
  /** Per session, the position just past the last unit received. */
  private readonly ends = new Map<string, number>();

  /** The part of `data` (starting at `position`, when known) the page has not had yet. */
  take(sessionId: string, data: string, position?: number): TakenOutput {
    const end = this.ends.get(sessionId) ?? 0;
    if (position === undefined || !Number.isFinite(position) || position < 0) {
      // Unplaced output is never a resend; it still moves the end, as the backend counts it.
      this.ends.set(sessionId, end + data.length);
      return { fresh: data, skipped: 0 };
    }
    let skip = Math.min(Math.max(end - position, 0), data.length);
    // A resend starts where an earlier event ended; should that ever fall inside a character,
    // its orphaned second half is dropped with what was had rather than drawn on its own.
    if (
      skip > 0 &&
      skip < data.length &&
      isHighSurrogate(data.charCodeAt(skip - 1)) &&
      isLowSurrogate(data.charCodeAt(skip))
    ) {
      skip += 1;
    }
    // A gap (output that never reached the page and cannot come again) is taken whole: what
    // follows it is still worth showing.
    this.ends.set(sessionId, Math.max(end, position + data.length));
    return { fresh: skip === 0 ? data : data.slice(skip), skipped: skip };
  }

  /** The page no longer follows the session (its tab moved on to another one). */
  forget(sessionId: string): void {
    this.ends.delete(sessionId);
  }
}
