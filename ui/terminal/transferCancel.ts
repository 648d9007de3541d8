// The page's side of the 取消 button of a transfer card. The user asks once; the flows of
// ./uploads.ts and ./downloads.ts look at `requested` between their steps, and the backend transfer
// running at that moment is told through the cancel command, so it stops at its next chunk.
//
// The backend knows a transfer only from the moment its command has started on a worker: a cancel
// sent just before that finds nothing. Every event of the transfer proves it is known, so the
// cancel is sent again on the next one until the backend says it found the transfer.

import { shellQuote } from './shellQuote';

/** The backend's cancel command: true when a transfer of that id was running. */
export type TellCancel = (transferId: string) => Promise<boolean>;

/** The failure text of a backend transfer stopped by its cancel. */
export function isCancelledFailure(text: string): boolean {
  return text.includes('transfer cancelled');
}

export class TransferCancel {
  private wanted = false;
  private current: string | null = null;
  private told = false;
  private telling = false;
  private moved = false;

  constructor(private readonly tell: TellCancel) {}

  get requested(): boolean {
    return this.wanted;
  }

  /** True when a "progress" event of the current transfer arrived: it was moving data. */
  get movedData(): boolean {
    return this.moved;
  }

  /** The 取消 button. */
  request(): void {
    if (this.wanted) return;
    this.wanted = true;
    this.send();
  }

  /** A backend transfer starts under `transferId`, just before its command is called. */
  begin(transferId: string): void {
    this.current = transferId;
    this.told = false;
    this.moved = false;
    this.send();
  }

  /** The transfer's command has answered. */
  end(): void {
    this.current = null;
  }

  /** An event of a transfer arrived. */
  heard(transferId: string, status: string): void {
    if (transferId !== this.current) return;
    if (status === 'progress') this.moved = true;
    this.send();
  }

  private send(): void {
    const id = this.current;
    if (!this.wanted || !id || this.told || this.telling) return;
    this.telling = true;
    this.tell(id).then(
      (found) => {
        this.telling = false;
        if (found && id === this.current) this.told = true;
      },
      () => {
        this.telling = false;
      },
    );
  }
}

export const CANCELLING = '正在取消...';
export const CANCELLED = '已取消';

/** What the cards need to show a cancel. */
export interface CancellableCard {
  visible: boolean;
  status: string;
  message: string;
  cancelling: boolean;
}

/** Whether a card shows its 取消 button: while its transfer has not ended. */
export function showsCancel(card: CancellableCard): boolean {
  return card.visible && !['completed', 'error', 'cancelled'].includes(card.status);
}

/**
 * The 取消 button of a card: every flow that draws on it is asked to stop. False (and nothing
 * changes) when the card's transfer has already ended or none is running.
 */
export function cancelFromCard(card: CancellableCard, running: Iterable<TransferCancel>): boolean {
  const flows = [...running];
  if (!showsCancel(card) || flows.length === 0) return false;
  card.cancelling = true;
  card.message = CANCELLING;
  for (const flow of flows) flow.request();
  return true;
}

/**
 * The command that removes one of the page's own temporary files on the server, typed into the
 * shell: only an absolute path whose last part is a temporary name of `kind` is ever removed.
 * Null for anything else.
 */
export function removeTempCommand(path: string, kind: 'upload' | 'download'): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const ok =
    kind === 'upload'
      ? /^\.quon-upload-[A-Za-z0-9-]+-[A-Za-z0-9._-]+$/.test(name)
      : /^\.quon-download-[A-Za-z0-9-]+\.tar\.gz$/.test(name);
  if (!path.startsWith('/') || !ok || path.split('/').includes('..')) return null;
  return `rm -f -- ${shellQuote(path)}`;
}

/** Removes a temporary file the flow will not use; when that fails, the file stays. */
export async function removeTemp(
  d: { runShell(command: string): Promise<unknown> },
  path: string,
  kind: 'upload' | 'download',
): Promise<void> {
  const command = removeTempCommand(path, kind);
  if (!command) return;
  try {
    await d.runShell(command);
  } catch {
    // Left in place; the shell was not at a prompt or did not answer.
  }
}
