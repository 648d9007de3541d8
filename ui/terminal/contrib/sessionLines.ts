// What a remote terminal tells of its session in lines of its own: the server's name, whom it is
// connecting to, each reconnect attempt and the session's statuses.
import { watch } from 'vue';
import { onSessionStatus } from '../../api';
import { DisposableStore, toDisposable } from '../../lifecycle';
import type { TerminalContext, TerminalContribution } from '../contribution';
import { connectingToLine, reconnectingLine, serverLine, statusLines } from '../lines';

export class SessionLinesContribution implements TerminalContribution {
  private readonly store = new DisposableStore();
  private announcedAttempt = 0;
  private ctx!: TerminalContext;

  activate(ctx: TerminalContext): void {
    this.ctx = ctx;
    const { tab } = ctx;
    if (ctx.remote) ctx.line(serverLine(tab.server.name));
    const attempt = () => [tab.status, tab.reconnectAttempts] as const;
    this.store.add(toDisposable(watch(attempt, ([status, n]) => this.statusChanged(status, n))));
  }

  sessionChanged(id: string, session: DisposableStore): void {
    session.add(onSessionStatus(id, (ev) => this.ctx.line(statusLines(ev, this.ctx.remote))));
  }

  sessionAnnounced(): void {
    const { remote, tab, widget } = this.ctx;
    if (!remote) return;
    const { host, port, username } = tab.server;
    // A session that ended inside vim or less left its screen modes behind; the new shell starts
    // on the normal screen, and would otherwise never count as at its prompt.
    const reset = widget.modes.alternateScreen ? '\x1b[?1049l\x1b[?2004l' : '\x1b[?2004l';
    this.ctx.line(reset + connectingToLine({ host, port, username }));
  }

  private statusChanged(status: string, attempts: number): void {
    if (status === 'connected') {
      this.announcedAttempt = 0;
    } else if (status === 'reconnecting' && attempts > 0 && attempts !== this.announcedAttempt) {
      this.announcedAttempt = attempts;
      if (this.ctx.remote) this.ctx.line(reconnectingLine(attempts));
    }
  }

  dispose(): void {
    this.store.dispose();
  }
}
