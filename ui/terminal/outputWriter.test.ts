import { describe, expect, it } from 'vitest';
import { ManualFrames } from './fakeWidget';
import { MIN_WRITE_UNITS, OVERDUE_FRAME_MS, OutputWriter, PAGE_UNPARSED_UNITS, WriteBudget } from './outputWriter';

interface Write {
  text: string;
  parsed: () => void;
}

function setup(frames = new ManualFrames(), budget = new WriteBudget()) {
  const writes: Write[] = [];
  const acks: [string, number][] = [];
  const writer = new OutputWriter(
    (text, parsed) => writes.push({ text, parsed }),
    (id, units) => acks.push([id, units]),
    frames,
    budget,
  );
  const parseAll = () => {
    for (const w of writes.splice(0)) w.parsed();
  };
  return { frames, writes, acks, writer, parseAll };
}

describe('OutputWriter', () => {
  it('writes the first output after a quiet moment at once, then one gathered write per frame', () => {
    const { frames, writes, writer } = setup();
    writer.output('S', 'a', 1);
    expect(writes.map((w) => w.text)).toEqual(['a']);
    // Parsed at once, as a widget does with a little output: the frame still gathers what follows.
    writes[0]!.parsed();
    writer.output('S', 'b', 1);
    writer.line('[line]');
    writer.output('S', 'c', 1);
    expect(writes).toHaveLength(1);
    frames.frame();
    expect(writes.map((w) => w.text)).toEqual(['a', 'b[line]c']);
    writes[1]!.parsed();
    // A frame with nothing gathered ends the busy spell: the next key's echo goes at once again.
    frames.frame();
    expect(frames.waiting).toBe(0);
    writer.output('S', 'echo', 4);
    expect(writes.map((w) => w.text)).toEqual(['a', 'b[line]c', 'echo']);
  });

  it('acknowledges per session what a write carried, once the widget has parsed it', () => {
    const { frames, writes, acks, writer } = setup();
    writer.output('S1', 'x', 1);
    expect(acks).toEqual([]);
    // A reconnect while the widget parses: the old session's tail and the new session's first
    // output wait for that parse, whatever the frames.
    writer.output('S1', 'yy', 2);
    writer.output('S2', 'zzz', 3);
    writer.output('S1', 'w', 1);
    frames.frame();
    expect(writes).toHaveLength(1);
    writes[0]!.parsed();
    expect(acks).toEqual([['S1', 1]]);
    expect(writes.map((w) => w.text)).toEqual(['x', 'yyzzzw']);
    writes[1]!.parsed();
    expect(acks).toEqual([
      ['S1', 1],
      ['S1', 3],
      ['S2', 3],
    ]);
  });

  it('output that shows nothing (a hidden marker reply) is acknowledged without a write', () => {
    const { frames, writes, acks, writer } = setup();
    writer.output('S', '', 40);
    expect(writes).toEqual([]);
    expect(acks).toEqual([['S', 40]]);
    writer.output('S', 'seen', 4);
    writer.output('S', '', 30);
    frames.frame();
    expect(writes.map((w) => w.text)).toEqual(['seen']);
    writes[0]!.parsed();
    // The hidden part rode with the frame's write, counted with the shown part.
    expect(acks).toEqual([
      ['S', 40],
      ['S', 34],
    ]);
  });

  it('does not wait for frames that do not come (a hidden document): late output is written as it arrives', () => {
    const { frames, writes, writer } = setup();
    writer.output('S', 'a', 1);
    writes[0]!.parsed();
    frames.time += OVERDUE_FRAME_MS - 1;
    writer.output('S', 'b', 1);
    expect(writes).toHaveLength(1);
    frames.time += 1;
    writer.output('S', 'c', 1);
    expect(writes.map((w) => w.text)).toEqual(['a', 'bc']);
  });

  it('hands the widget the next piece only once it parsed the last, and then at once', () => {
    const { frames, writes, acks, writer } = setup();
    const big = 'x'.repeat(3 * PAGE_UNPARSED_UNITS);
    writer.output('S', big, big.length);
    // One write carries no more than the page may have unparsed.
    expect(writes.map((w) => w.text.length)).toEqual([PAGE_UNPARSED_UNITS]);
    // Frames and more output pass while the widget parses: nothing more is handed over.
    writer.output('S', 'tail', 4);
    frames.frame();
    frames.frame(OVERDUE_FRAME_MS);
    writer.output('S', 'more', 4);
    expect(writes).toHaveLength(1);
    // Parsed: the next piece goes at once, without waiting for a frame.
    writes[0]!.parsed();
    expect(writes).toHaveLength(2);
    for (let i = 1; i < writes.length; i++) writes[i]!.parsed();
    expect(writes.map((w) => w.text.length)).toEqual([PAGE_UNPARSED_UNITS, PAGE_UNPARSED_UNITS, PAGE_UNPARSED_UNITS, 8]);
    expect(writes.at(-1)!.text).toBe('tailmore');
    // Each event's units are acknowledged with the write that carried its end.
    expect(acks).toEqual([
      ['S', big.length],
      ['S', 8],
    ]);
  });

  it("the page's terminals share a bound on what their widgets have not parsed; each still moves on", () => {
    const frames = new ManualFrames();
    const budget = new WriteBudget();
    const tabs = [setup(frames, budget), setup(frames, budget), setup(frames, budget)];
    const big = 2 * PAGE_UNPARSED_UNITS;
    for (const t of tabs) {
      t.writer.output('A', 'a'.repeat(big), big);
      t.writer.output('B', 'b'.repeat(big), big);
    }
    // The first takes what the page may have unparsed; the others still get a small piece each.
    expect(tabs.map((t) => t.writes.map((w) => w.text.length))).toEqual([[PAGE_UNPARSED_UNITS], [MIN_WRITE_UNITS], [MIN_WRITE_UNITS]]);
    expect(budget.outstanding).toBe(PAGE_UNPARSED_UNITS + 2 * MIN_WRITE_UNITS);
    // Widgets parse in any order; whatever is parsed frees room for the next pieces, and what is
    // unparsed never passes the bound by more than a small piece per terminal.
    const written = tabs.map(() => 0);
    let worst = 0;
    for (let round = 0; round < 10000 && tabs.some((t) => t.writes.length > 0); round++) {
      const t = tabs[round % tabs.length]!;
      const w = t.writes.shift();
      if (!w) continue;
      written[round % tabs.length] += w.text.length;
      w.parsed();
      worst = Math.max(worst, budget.outstanding);
    }
    expect(worst).toBeLessThanOrEqual(PAGE_UNPARSED_UNITS + tabs.length * MIN_WRITE_UNITS);
    expect(budget.outstanding).toBe(0);
    for (const [i, t] of tabs.entries()) {
      expect(written[i]).toBe(2 * big);
      expect(t.acks).toEqual([
        ['A', big],
        ['B', big],
      ]);
    }
  });

  it('flush writes what is gathered now; dispose acknowledges what will never be written', () => {
    const { frames, writes, acks, writer, parseAll } = setup();
    writer.output('S', 'a', 1);
    writer.output('S', 'b', 1);
    writer.flush();
    expect(writes.map((w) => w.text)).toEqual(['a', 'b']);
    parseAll();
    writer.output('S', 'never shown', 11);
    writer.dispose();
    expect(frames.waiting).toBe(0);
    expect(acks).toEqual([
      ['S', 1],
      ['S', 1],
      ['S', 11],
    ]);
    writer.output('S', 'after', 5);
    frames.frame();
    expect(writes).toEqual([]);
  });

  it('a disposed terminal gives back what its widget will never report parsed', () => {
    const budget = new WriteBudget();
    const gone = setup(new ManualFrames(), budget);
    gone.writer.output('S', 'x'.repeat(PAGE_UNPARSED_UNITS), PAGE_UNPARSED_UNITS);
    expect(budget.outstanding).toBe(PAGE_UNPARSED_UNITS);
    gone.writer.dispose();
    expect(budget.outstanding).toBe(0);
    // A late report changes nothing.
    gone.writes[0]!.parsed();
    expect(budget.outstanding).toBe(0);
    const next = setup(new ManualFrames(), budget);
    next.writer.output('S', 'y'.repeat(PAGE_UNPARSED_UNITS), PAGE_UNPARSED_UNITS);
    expect(next.writes.map((w) => w.text.length)).toEqual([PAGE_UNPARSED_UNITS]);
  });
});
