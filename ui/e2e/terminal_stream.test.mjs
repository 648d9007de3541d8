// The terminal stream over the browser-mode WebSocket, with several pages on one backend: each
// page connection has its own flow-control account, a page that stops acknowledging holds back
// only its own terminals, and a page that goes away for good has its terminals closed after a
// short grace, while one that reconnects under the same page id keeps them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBackendWithSshd, waitFor, wireClient, wireFrame } from './support.mjs';

// What the backend lets the lone session of a page have unacknowledged (the lower of a session's
// bound and its page's), and the most it may send past that (the batch it gathers and the reads
// already queued).
const BOUND = 2 << 20;
const SLACK = (128 << 10) + 10 * 16384;
// A page that goes away keeps its terminals for 10 s; the waits leave room for a busy machine.
const GRACE_WAIT = 40000;

const setup = useBackendWithSshd();

// One page connection (see wireClient).
const connectPage = (options) => wireClient(setup.backend, options);

// Opens a local shell and waits until it answers; returns its session id and the shell's pid.
async function openShell(c) {
  const { sessionId } = await c.call('local_terminal_open', {});
  await c.call('local_terminal_send', { sessionId, data: 'echo shell-pid-$$-ok\r' });
  const m = await waitFor(() => /shell-pid-(\d+)-ok/.exec(c.tail(sessionId)), 20000, 'shell answers');
  return { sessionId, pid: Number(m[1]) };
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// 12 MB of output, then a marker that its own echo does not contain.
const FLOOD = "head -c 12000000 /dev/zero | tr '\\0' x | fold -w 100; echo flood-$((40+2))-end\r";

test('a page that stops acknowledging holds back only its own terminal, and closing it stalls nothing', async () => {
  const a = connectPage({ page: 'page-a-0123', ack: false });
  const b = connectPage({ page: 'page-b-4567' });
  await Promise.all([a.opened, b.opened]);
  try {
    a.ack = true; // until its shell is ready
    const sa = await openShell(a);
    const sb = await openShell(b);
    a.ack = false;
    await a.call('local_terminal_send', { sessionId: sa.sessionId, data: FLOOD });
    await b.call('local_terminal_send', { sessionId: sb.sessionId, data: FLOOD });

    await waitFor(() => b.tail(sb.sessionId).includes('flood-42-end'), 180000, "page B's flood to end");
    assert.ok(b.received(sb.sessionId) > 12000000, 'every byte reached page B');
    // Page A got what its account allows and no more, and never saw the end.
    await waitFor(() => a.received(sa.sessionId) >= BOUND, 60000, "page A's account to fill");
    assert.ok(a.received(sa.sessionId) <= BOUND + SLACK + 4096, `page A got ${a.received(sa.sessionId)} units`);
    assert.ok(!a.tail(sa.sessionId).includes('flood-42-end'));
    // Each page sees only the output of its own terminals.
    assert.equal(a.received(sb.sessionId), 0);
    assert.equal(b.received(sa.sessionId), 0);

    // The held-back terminal still takes a resize.
    await a.call('local_terminal_resize', { sessionId: sa.sessionId, cols: 90, rows: 20 });
    await waitFor(
      () => a.events.some((e) => e.event === 'app-debug' && e.payload.sessionId === sa.sessionId && e.payload.message === 'pty resize 90x20'),
      15000,
      'resize record',
    );

    // Page A goes away without a word: its debt goes with it, and after the grace its terminal
    // is closed. Page B carries on, and a second flood reaches it whole.
    await a.close();
    await b.call('local_terminal_send', { sessionId: sb.sessionId, data: FLOOD.replace('40+2', '40+3') });
    await waitFor(() => b.statuses(sa.sessionId).includes('disconnected'), GRACE_WAIT, "page A's terminal to close");
    await waitFor(() => !alive(sa.pid), 10000, "page A's shell to end");
    await waitFor(() => b.tail(sb.sessionId).includes('flood-43-end'), 180000, "page B's second flood to end");
    assert.ok(b.received(sb.sessionId) > 24000000);
    assert.ok(alive(sb.pid), "page B's shell runs on");
    await b.call('local_terminal_close', { sessionId: sb.sessionId });
  } finally {
    a.ws.close();
    b.ws.close();
  }
});

test('a page that goes away has its terminals closed after the grace; one that reconnects keeps them', async (t) => {
  const observer = connectPage();
  const kept = connectPage({ page: 'page-kept-89ab' });
  const gone = connectPage(); // a client that names no page is a page of its own
  await Promise.all([observer.opened, kept.opened, gone.opened]);
  let again;
  try {
    const sk = await openShell(kept);
    const sg = await openShell(gone);
    let remote = null;
    if (!setup.sshd.skip) {
      ({ sessionId: remote } = await gone.call('ssh_connect', {
        serverId: 'srv-gone', host: '127.0.0.1', port: setup.sshd.port, username: setup.sshd.user, password: setup.sshd.password,
      }));
      await waitFor(() => /\$ $/.test(gone.tail(remote)), 60000, 'remote shell prompt');
    } else {
      t.diagnostic(`remote terminal left out: ${setup.sshd.skip}`);
    }

    // The page's socket drops and comes back under the same page id: its terminal answers there.
    await kept.close();
    again = connectPage({ page: 'page-kept-89ab' });
    await again.opened;
    await again.call('local_terminal_send', { sessionId: sk.sessionId, data: 'echo back-$((1+1))-ok\r' });
    await waitFor(() => again.tail(sk.sessionId).includes('back-2-ok'), 20000, 'output on the reconnected socket');

    // The other page goes for good: its shell and its ssh client end after the grace.
    await gone.close();
    await waitFor(() => observer.statuses(sg.sessionId).includes('disconnected'), GRACE_WAIT, 'the local terminal to close');
    await waitFor(() => !alive(sg.pid), 10000, 'the shell to end');
    if (remote) {
      await waitFor(() => observer.statuses(remote).includes('disconnected'), GRACE_WAIT, 'the remote terminal to close');
      assert.ok(!observer.statuses(remote).includes('error'), 'closed, not failed');
    }

    // By now the grace of the first page's absence has passed as well; its terminal lives on.
    assert.ok(!observer.statuses(sk.sessionId).includes('disconnected'));
    assert.ok(alive(sk.pid));
    await again.call('local_terminal_send', { sessionId: sk.sessionId, data: 'echo still-$((2+2))-ok\r' });
    await waitFor(() => again.tail(sk.sessionId).includes('still-4-ok'), 20000, 'the kept terminal answers');
    await again.call('local_terminal_close', { sessionId: sk.sessionId });
  } finally {
    observer.ws.close();
    kept.ws.close();
    gone.ws.close();
    again?.ws.close();
  }
});

test('output on its way when a page connection breaks reaches the page on its next one, once and in order', async () => {
  const pageId = 'page-resend-4c1d';
  // The page's copy of each session's output, put together by position: what a reconnected
  // connection sends again is skipped, and a gap would mean output lost.
  const copies = new Map();
  const take = ({ sessionId, data, position }) => {
    assert.equal(typeof position, 'number', 'a page that can reconnect is told positions');
    const copy = copies.get(sessionId) ?? { text: '', gaps: 0 };
    copies.set(sessionId, copy);
    if (position > copy.text.length) copy.gaps++;
    copy.text += data.slice(Math.max(0, copy.text.length - position));
  };
  const copyOf = (sid) => copies.get(sid) ?? { text: '', gaps: 0 };
  // Everything the first connection delivers of `lossy` past `lostAfter` units dies with it unread.
  let lossy = null;
  const lostAfter = 200000;
  let deaf = false;
  const first = connectPage({ page: pageId });
  const onmessage = first.ws.onmessage;
  first.ws.onmessage = (m) => {
    const f = wireFrame(m.data);
    if (f.event === 'ssh-output') {
      if (deaf && f.payload.sessionId === lossy) return;
      take(f.payload);
      if (f.payload.sessionId === lossy && copyOf(lossy).text.length > lostAfter) {
        deaf = true;
        first.ack = false;
      }
    }
    onmessage(m);
  };
  await first.opened;
  let again;
  try {
    const { sessionId: sid } = await openShell(first);
    lossy = sid;
    const LINES = 300000;
    await first.call('local_terminal_send', { sessionId: sid, data: `seq 1 ${LINES}; echo seq-$((6*7))-done\r` });
    await waitFor(() => deaf, 30000, 'output on the first connection');
    await first.close();

    again = connectPage({ page: pageId });
    const onmessage2 = again.ws.onmessage;
    again.ws.onmessage = (m) => {
      const f = wireFrame(m.data);
      if (f.event === 'ssh-output') take(f.payload);
      onmessage2(m);
    };
    await again.opened;
    await waitFor(() => copyOf(sid).text.includes('seq-42-done'), 60000, 'the rest of the output on the next connection');
    assert.equal(copyOf(sid).gaps, 0, 'output was lost');
    // Each line as it shows: the shell's own controls and what a carriage return overwrote go.
    const lines = copyOf(sid).text.split('\r\n').map((l) => l.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/^.*\r/, ''));
    const numbers = lines.filter((l) => /^\d+$/.test(l)).map(Number);
    assert.equal(numbers.length, LINES, 'every line once');
    assert.ok(numbers.every((n, i) => n === i + 1), 'in order');
    await again.call('local_terminal_close', { sessionId: sid });
  } finally {
    first.ws.close();
    again?.ws.close();
  }
});

test('a terminal that ends as its page connection breaks has its last output and its end sent again', async () => {
  const pageId = 'page-ended-7e2a';
  const observer = connectPage(); // another page: it hears statuses as they happen
  const first = connectPage({ page: pageId });
  await Promise.all([observer.opened, first.opened]);
  let again;
  try {
    const { sessionId: sid } = await openShell(first);
    // From here the first connection acknowledges nothing, as if what it was sent died with it.
    first.ack = false;
    await first.call('local_terminal_send', { sessionId: sid, data: 'echo last-$((6*7))-words\r' });
    await waitFor(() => first.tail(sid).includes('last-42-words'), 20000, 'the last output');
    await first.call('local_terminal_close', { sessionId: sid });
    await waitFor(() => observer.statuses(sid).includes('disconnected'), 30000, 'the terminal to end');
    await first.close();

    again = connectPage({ page: pageId });
    await again.opened;
    await waitFor(() => again.statuses(sid).includes('disconnected'), 20000, 'its end on the next connection');
    const events = again.events.filter((e) => e.payload?.sessionId === sid);
    const words = events.findIndex((e) => e.event === 'ssh-output' && e.payload.data.includes('last-42-words'));
    const end = events.findIndex((e) => e.event === 'ssh-status' && e.payload.status === 'disconnected');
    assert.ok(words >= 0, 'its last output reached the page');
    assert.ok(words < end, 'before its end');
    // Statuses are numbered in their session, so that the page can drop one it had.
    const seqs = events.filter((e) => e.event === 'ssh-status').map((e) => e.payload.seq);
    assert.ok(seqs.every((n, i) => Number.isInteger(n) && (i === 0 || n > seqs[i - 1])), `numbers ${seqs}`);
  } finally {
    observer.ws.close();
    first.ws.close();
    again?.ws.close();
  }
});
