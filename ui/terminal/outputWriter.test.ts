import { describe, expect, it } from 'vitest';
import { FakeWidget, ManualFrames } from './fakeWidget';
import {
  FLOOD_INTERVAL_MS,
  FLOOD_WRITE_UNITS,
  MAX_FLOOD_WRITE_UNITS,
  MIN_WRITE_UNITS,
  OVERDUE_FRAME_MS,
  OutputWriter,
  WriteBudget,
} from './outputWriter';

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
    writer.output('S', 'a', 1, 1);
    expect(writes.map((w) => w.text)).toEqual(['a']);
    writer.output('S', 'b', 1, 1);
    writer.line('[line]');
    writer.output('S', 'c', 1, 1);
    expect(writes).toHaveLength(1);
    frames.frame();
    expect(writes.map((w) => w.text)).toEqual(['a', 'b[line]c']);
    // A frame with nothing gathered ends the busy spell: the next key's echo goes at once again.
    frames.frame();
    expect(frames.waiting).toBe(0);
    writer.output('S', 'echo', 4, 1);
    expect(writes.map((w) => w.text)).toEqual(['a', 'b[line]c', 'echo']);
  });

  it('acknowledges per session what a write carried, once the widget has parsed it', () => {
    const { frames, writes, acks, writer } = setup();
    writer.output('S1', 'x', 1, 1);
    expect(acks).toEqual([]);
    // A reconnect mid-frame: the old session's tail and the new session's first output.
    writer.output('S1', 'yy', 2, 1);
    writer.output('S2', 'zzz', 3, 1);
    writer.output('S1', 'w', 1, 1);
    frames.frame();
    expect(writes).toHaveLength(2);
    writes[1]!.parsed();
    expect(acks).toEqual([
      ['S1', 3],
      ['S2', 3],
    ]);
    writes[0]!.parsed();
    expect(acks.at(-1)).toEqual(['S1', 1]);
  });

  it('acknowledges output with the connection it arrived on, also when one write or dispose carries several', () => {
    const frames = new ManualFrames();
    const writes: Write[] = [];
    const acks: [string, number, number][] = [];
    const writer = new OutputWriter(
      (text, parsed) => writes.push({ text, parsed }),
      (id, units, on) => acks.push([id, units, on]),
      frames,
      new WriteBudget(),
    );
    writer.output('S', 'a', 1, 1);
    // The connection broke and came back while the rest waited for a frame.
    writer.output('S', 'bb', 2, 1);
    writer.output('S', 'ccc', 3, 2);
    writer.output('T', 'd', 1, 2);
    writer.output('S', 'e', 1, 2);
    frames.frame();
    for (const w of writes.splice(0)) w.parsed();
    expect(acks).toEqual([
      ['S', 1, 1],
      ['S', 2, 1],
      ['S', 4, 2],
      ['T', 1, 2],
    ]);
    writer.output('S', 'ff', 2, 2);
    writer.output('S', 'g', 1, 3);
    writer.dispose();
    expect(acks.slice(4)).toEqual([
      ['S', 2, 2],
      ['S', 1, 3],
    ]);
  });

  it('output that shows nothing (a hidden marker reply) is acknowledged without a write', () => {
    const { frames, writes, acks, writer } = setup();
    writer.output('S', '', 40, 1);
    expect(writes).toEqual([]);
    expect(acks).toEqual([['S', 40]]);
    writer.output('S', 'seen', 4, 1);
    writer.output('S', '', 30, 1);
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
    writer.output('S', 'a', 1, 1);
    frames.time += OVERDUE_FRAME_MS - 1;
    writer.output('S', 'b', 1, 1);
    expect(writes).toHaveLength(1);
    frames.time += 1;
    writer.output('S', 'c', 1, 1);
    expect(writes.map((w) => w.text)).toEqual(['a', 'bc']);
  });

  it('while output floods in, writes bigger pieces less often; small output keeps one write per frame', () => {
    const { frames, writes, acks, writer, parseAll } = setup();
    const big = 'x'.repeat(FLOOD_WRITE_UNITS);
    writer.output('S', big, big.length, 1);
    expect(writes).toHaveLength(1);
    // Frames pass while more floods in: nothing is written until the interval has passed.
    const frame = FLOOD_INTERVAL_MS / 3;
    writer.output('S', big, big.length, 1);
    frames.frame(frame);
    writer.output('S', 'tail', 4, 1);
    frames.frame(frame);
    expect(writes).toHaveLength(1);
    frames.frame(frame);
    expect(writes.map((w) => w.text.length)).toEqual([big.length, big.length + 4]);
    parseAll();
    expect(acks).toEqual([
      ['S', big.length],
      ['S', big.length + 4],
    ]);
    // A piece as big as a write may be goes at the next frame, interval or not.
    writer.output('S', 'y'.repeat(MAX_FLOOD_WRITE_UNITS), MAX_FLOOD_WRITE_UNITS, 1);
    frames.frame(1);
    expect(writes).toHaveLength(1);
    parseAll();
    frames.frame(FLOOD_INTERVAL_MS);
    parseAll();
    // Once the writes are small again (an echo, a redraw), every frame writes.
    frames.frame(FLOOD_INTERVAL_MS);
    writer.output('S', 'a', 1, 1);
    frames.frame(FLOOD_INTERVAL_MS);
    writer.output('S', 'b', 1, 1);
    frames.frame(1);
    writer.output('S', 'c', 1, 1);
    frames.frame(1);
    expect(writes.map((w) => w.text)).toEqual(['a', 'b', 'c']);
  });

  it('the page\'s terminals share what their widgets may parse; output is acknowledged with the write carrying its end', () => {
    const frames = new ManualFrames();
    const budget = new WriteBudget();
    const one = setup(frames, budget);
    const two = setup(frames, budget);
    // Both flood at once, each with more than all of them may write in one go.
    const big = MAX_FLOOD_WRITE_UNITS;
    for (const t of [one, two]) {
      t.writer.output('A', 'a'.repeat(big), big, 1);
      t.writer.output('B', 'b'.repeat(big), big, 1);
    }
    const sizes = [...one.writes, ...two.writes].map((w) => w.text.length);
    // The first takes what the page may parse now; the second still moves on.
    expect(sizes).toEqual([big, MIN_WRITE_UNITS]);
    one.parseAll();
    two.parseAll();
    // Session A's output ended within the first writer's piece; nothing of B is acknowledged yet.
    expect(one.acks).toEqual([['A', big]]);
    expect(two.acks).toEqual([]);
    // Every unit is written and acknowledged in the end, in order and exactly once.
    const all = { one: [...sizes.slice(0, 1)], two: [...sizes.slice(1)] };
    for (let i = 0; i < 40; i++) {
      frames.frame(FLOOD_INTERVAL_MS);
      all.one.push(...one.writes.map((w) => w.text.length));
      all.two.push(...two.writes.map((w) => w.text.length));
      one.parseAll();
      two.parseAll();
    }
    for (const [t, written] of [
      [one, all.one],
      [two, all.two],
    ] as const) {
      expect(written.reduce((a, b) => a + b, 0)).toBe(2 * big);
      expect(Math.max(...written)).toBeLessThanOrEqual(big);
      expect(t.acks).toEqual([
        ['A', big],
        ['B', big],
      ]);
    }
  });

  it('flush writes what is gathered now; dispose acknowledges what will never be written', () => {
    const { frames, writes, acks, writer, parseAll } = setup();
    writer.output('S', 'a', 1, 1);
    writer.output('S', 'b', 1, 1);
    writer.flush();
    expect(writes.map((w) => w.text)).toEqual(['a', 'b']);
    parseAll();
    writer.output('S', 'never shown', 11, 1);
    writer.dispose();
    expect(frames.waiting).toBe(0);
    expect(acks).toEqual([
      ['S', 1],
      ['S', 1],
      ['S', 11],
    ]);
    writer.output('S', 'after', 5, 1);
    frames.frame();
    expect(writes).toEqual([]);
  });

  describe("the terminal's own lines begin a row", () => {
    // A widget whose parse the test lets happen; its cursor column comes from what it parsed.
    function widgetSetup() {
      const frames = new ManualFrames();
      const widget = new FakeWidget();
      const writes: Write[] = [];
      const writer = new OutputWriter(
        (text, parsed) => writes.push({ text, parsed: () => widget.write(text, parsed) }),
        () => undefined,
        frames,
        new WriteBudget(),
        () => widget.cursorColumn(),
      );
      const parseAll = () => {
        for (const w of writes.splice(0)) w.parsed();
      };
      return { frames, widget, writes, writer, parseAll };
    }

    it.each([
      ['after a prompt', ['user@host:~$ '], '\x1b[32m[upload] done\x1b[0m\r\n', 'user@host:~$ \r\n\x1b[32m[upload] done\x1b[0m\r\n'],
      ['after a full line', ['listing\r\n'], '[note]\r\n', 'listing\r\n[note]\r\n'],
      ['after output ending in colours', ['$ \x1b[0m'], '[note]\r\n', '$ \x1b[0m\r\n[note]\r\n'],
      ['at the very start', [], '[local] server\r\n', '[local] server\r\n'],
      ['with its own empty line first, after a prompt', ['$ '], '\r\n[download] a -> b\r\n', '$ \r\n\r\n[download] a -> b\r\n'],
    ])('%s', (_name, before, line, screen) => {
      const { frames, widget, writer, parseAll } = widgetSetup();
      for (const text of before) writer.output('S', text, text.length, 1);
      parseAll();
      writer.line(line);
      for (let i = 0; i < 3; i++) {
        frames.frame();
        parseAll();
      }
      expect(widget.screen).toBe(screen);
    });

    it('a line that comes while the output before it is still being parsed waits for that parse', () => {
      const { frames, widget, writes, writer, parseAll } = widgetSetup();
      writer.output('S', 'a', 1, 1);
      writer.output('S', '$ ', 2, 1);
      writer.line('[upload] done\r\n');
      writer.output('S', 'next', 4, 1);
      frames.frame();
      // The gathered write ends where the line begins; nothing more until the widget has parsed.
      expect(writes.map((w) => w.text)).toEqual(['a', '$ ']);
      frames.frame();
      expect(writes).toHaveLength(2);
      parseAll();
      frames.frame();
      parseAll();
      expect(widget.screen).toBe('a$ \r\n[upload] done\r\nnext');
    });

    it('two lines with a prompt between them, gathered for one frame, each begin a row', () => {
      const { frames, widget, writer, parseAll } = widgetSetup();
      writer.output('S', '$ ', 2, 1);
      writer.line('[upload] a\r\n');
      writer.output('S', '$ ', 2, 1);
      writer.line('[upload] b\r\n');
      for (let i = 0; i < 4; i++) {
        frames.frame();
        parseAll();
      }
      expect(widget.screen).toBe('$ \r\n[upload] a\r\n$ \r\n[upload] b\r\n');
    });
  });
});
