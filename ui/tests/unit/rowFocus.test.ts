import { describe, expect, it } from 'vitest';
import { focusRowAfter } from '../../src/screens/rowFocus';

describe('focusRowAfter', () => {
  const cases: [string, number[], number[], number, number][] = [
    ['the row stays: its own place, wherever it is now', [1, 2, 3], [0, 1, 2, 3], 2, 2],
    ['the row leaves: the row that took its place', [1, 2, 3, 4], [1, 3, 4], 2, 1],
    ['rows filed with it leave too: the first after it still listed', [1, 2, 3, 4, 5], [1, 5], 2, 1],
    ['the last row leaves: the one before it', [1, 2, 3], [1, 2], 3, 1],
    ['the last rows leave together: the nearest one before still listed', [1, 2, 3, 4], [1], 4, 0],
    ['the only row leaves: none', [7], [], 7, -1],
    ['a row the old list lacked: the first row', [1, 2], [3, 4], 9, 0],
  ];
  it.each(cases)('%s', (_what, before, after, id, want) => {
    expect(focusRowAfter(before, after, id)).toBe(want);
  });
});
