// Which status events of each session the page has had, so that statuses the backend sends again
// after the page's connection came back are heard once.
//
// For a page that can reconnect, the backend numbers each session's statuses (`seq`, from 1) and,
// on the page's next connection, sends again those that may have died with the old one, in order
// with the output around them. A number at or below the last one heard was had already.
// Statuses without a number (the desktop window, or a page without an id) are never repeated.

export class StatusSequence {
  private readonly last = new Map<string, number>();

  /** Whether the status event with this payload is news to the page; records it if so. */
  isNew(payload: unknown): boolean {
    if (!payload || typeof payload !== 'object') return true;
    const { sessionId, seq } = payload as { sessionId?: unknown; seq?: unknown };
    if (typeof sessionId !== 'string' || typeof seq !== 'number' || !Number.isFinite(seq)) {
      return true;
    }
    if (seq <= (this.last.get(sessionId) ?? 0)) return false;
    this.last.set(sessionId, seq);
    return true;
  }
}
