import { describe, expect, it } from 'vitest';
import { MENU_HEIGHT, MENU_WIDTH, menuPosition } from './terminalMenu';

describe('menuPosition', () => {
  const page = { width: 1000, height: 700 };
  it.each([
    ['at the pointer', 300, 200, 300, 200],
    ['pushed left at the right edge', 990, 200, 1000 - MENU_WIDTH - 8, 200],
    ['pushed up at the bottom', 300, 690, 300, 700 - MENU_HEIGHT - 8],
    ['kept off the top left corner', -5, 2, 8, 8],
  ])('%s', (_what, x, y, ex, ey) => {
    expect(menuPosition(x, y, page)).toEqual({ x: ex, y: ey });
  });
});
