import { describe, expect, it } from 'vitest';
import { SizeSync } from './sizeSync';

/** A widget whose fitted size is whatever the test sets. */
function setup() {
  const widget = { cols: 80, rows: 24, fits: 0, fit() { this.fits++; } };
  const resizes: string[] = [];
  const sync = new SizeSync(widget, (id, c, r) => resizes.push(`${id} ${c}x${r}`));
  return { widget, sync, resizes };
}

describe('size propagation', () => {
  it('the same size twice sends one resize; a new size sends another', () => {
    const { widget, sync, resizes } = setup();
    sync.propagate('s1');
    sync.propagate('s1');
    widget.cols = 100;
    sync.propagate('s1');
    expect(resizes).toEqual(['s1 80x24', 's1 100x24']);
    expect(widget.fits).toBe(3);
  });

  it('a new session gets the current size again, also after a reset', () => {
    const { sync, resizes } = setup();
    sync.propagate('s1');
    sync.propagate('s2');
    sync.reset();
    sync.propagate('s2');
    expect(resizes).toEqual(['s1 80x24', 's2 80x24', 's2 80x24']);
  });

  it.each([
    ['no session', null, 80, 24],
    ['zero columns', 's1', 0, 24],
    ['zero rows', 's1', 80, 0],
  ])('%s sends nothing', (_name, id, cols, rows) => {
    const { widget, sync, resizes } = setup();
    widget.cols = cols;
    widget.rows = rows;
    sync.propagate(id);
    expect(resizes).toEqual([]);
  });
});
