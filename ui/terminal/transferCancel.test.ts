import { describe, expect, it } from 'vitest';
import {
  TransferCancel,
  cancelFromCard,
  removeTempCommand,
  showsCancel,
  type CancellableCard,
} from './transferCancel';

const settle = () => new Promise((r) => setTimeout(r, 0));

/** A cancel whose backend answers from `answers` in turn (true: found), recording each call. */
function scripted(answers: (boolean | 'fail')[]) {
  const told: string[] = [];
  const cancel = new TransferCancel(async (id) => {
    told.push(id);
    const a = answers.shift() ?? true;
    if (a === 'fail') throw new Error('down');
    return a;
  });
  return { cancel, told };
}

describe('telling the backend', () => {
  it('a cancel before the transfer starts is told when it starts, once', async () => {
    const { cancel, told } = scripted([true]);
    cancel.request();
    await settle();
    expect(told).toEqual([]);
    cancel.begin('t1');
    await settle();
    cancel.heard('t1', 'progress');
    await settle();
    expect(told).toEqual(['t1']);
  });

  it('a cancel the backend did not find yet is told again at the transfer’s next event', async () => {
    const { cancel, told } = scripted([false, 'fail', true]);
    cancel.begin('t1');
    cancel.request();
    await settle();
    // Another transfer's event proves nothing about this one.
    cancel.heard('t2', 'progress');
    await settle();
    expect(told).toEqual(['t1']);
    cancel.heard('t1', 'starting');
    await settle();
    cancel.heard('t1', 'progress');
    await settle();
    expect(told).toEqual(['t1', 't1', 't1']);
    cancel.heard('t1', 'progress');
    cancel.request();
    await settle();
    expect(told).toEqual(['t1', 't1', 't1']);
  });

  it('one call at a time: events while the answer is on its way send nothing more', async () => {
    let answer: (found: boolean) => void = () => {};
    const told: string[] = [];
    const cancel = new TransferCancel(
      (id) => (told.push(id), new Promise<boolean>((r) => (answer = r))),
    );
    cancel.begin('t1');
    cancel.request();
    cancel.heard('t1', 'progress');
    cancel.heard('t1', 'progress');
    expect(told).toEqual(['t1']);
    answer(true);
    await settle();
    cancel.heard('t1', 'progress');
    expect(told).toEqual(['t1']);
  });

  it('nothing is told without a request, and nothing once the transfer has answered', async () => {
    const { cancel, told } = scripted([]);
    cancel.begin('t1');
    cancel.heard('t1', 'progress');
    expect(cancel.movedData).toBe(true);
    cancel.end();
    cancel.request();
    cancel.heard('t1', 'progress');
    await settle();
    expect(told).toEqual([]);
    expect(cancel.requested).toBe(true);
  });

  it('a new transfer starts with no data moved', () => {
    const { cancel } = scripted([]);
    cancel.begin('t1');
    cancel.heard('t1', 'starting');
    expect(cancel.movedData).toBe(false);
    cancel.heard('t1', 'progress');
    cancel.begin('t2');
    expect(cancel.movedData).toBe(false);
  });
});

describe('the card’s button', () => {
  const card = (over: Partial<CancellableCard>): CancellableCard => ({
    visible: true,
    status: 'progress',
    message: '1 MB / 2 MB',
    cancelling: false,
    ...over,
  });

  it.each([
    [{}, true],
    [{ status: 'starting' }, true],
    [{ status: 'extracting' }, true],
    [{ visible: false }, false],
    [{ status: 'completed' }, false],
    [{ status: 'error' }, false],
    [{ status: 'cancelled' }, false],
  ])('card %o shows 取消: %s', (over, shown) => {
    expect(showsCancel(card(over))).toBe(shown);
  });

  it('asks every flow on the card and says so on the card', () => {
    const a = scripted([]);
    const b = scripted([]);
    const c = card({});
    expect(cancelFromCard(c, [a.cancel, b.cancel])).toBe(true);
    expect([a.cancel.requested, b.cancel.requested]).toEqual([true, true]);
    expect(c).toMatchObject({ cancelling: true, message: '正在取消...' });
  });

  it('does nothing on an ended card or with no flow running', () => {
    const a = scripted([]);
    const ended = card({ status: 'completed', message: '上传完成' });
    expect(cancelFromCard(ended, [a.cancel])).toBe(false);
    expect(a.cancel.requested).toBe(false);
    const idle = card({});
    expect(cancelFromCard(idle, [])).toBe(false);
    expect(idle.cancelling).toBe(false);
  });
});

describe('removing a temporary file', () => {
  it.each([
    ['/tmp/.quon-upload-6e55a0-a_b.txt', 'upload', "rm -f -- '/tmp/.quon-upload-6e55a0-a_b.txt'"],
    [
      "/srv/it's/.quon-download-6e55a0.tar.gz",
      'download',
      `rm -f -- '/srv/it'"'"'s/.quon-download-6e55a0.tar.gz'`,
    ],
    ['tmp/.quon-upload-6e55a0-a.txt', 'upload', null],
    ['/tmp/.quon-upload-6e55a0-a.txt', 'download', null],
    ['/srv/.quon-download-6e55a0.tar.gz', 'upload', null],
    ['/srv/data.tar.gz', 'download', null],
    ['/srv/../etc/.quon-download-6e55a0.tar.gz', 'download', null],
    ['/srv/.quon-download-6e55a0.tar.gz/x', 'download', null],
    ['', 'download', null],
  ] as const)('%s (%s) is removed with %s', (path, kind, command) => {
    expect(removeTempCommand(path, kind)).toBe(command);
  });
});
