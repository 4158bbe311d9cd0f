import { describe, expect, it } from 'vitest';
import { fitName, sharedStart } from '../../src/widgets/nameFit';

// A place that holds n characters.
const room = (n: number) => (s: string) => s.length <= n;

describe('fitName', () => {
  const original = 'Harbour Street Bakery LLC';
  const restored = 'Harbour Street Bakery LLC (restored 2026-12-15)';

  const cases: { name: string; others: string[]; n: number; want: string }[] = [
    { name: 'Bay', others: ['Bay', 'Cove'], n: 20, want: 'Bay' },
    { name: original, others: [original, restored], n: 25, want: original },
    // The restored copy keeps its distinguishing end, and the words before it.
    { name: restored, others: [original, restored], n: 36, want: 'Harbour Stree… (restored 2026-12-15)' },
    // The default end is the same in both: the end reaches back to where they differ.
    {
      name: 'Harbour Street Bakery North Annex Holdings LLC',
      others: ['Harbour Street Bakery South Annex Holdings LLC'],
      n: 36,
      want: 'Harbour St… North Annex Holdings LLC',
    },
    // One long word keeps its last characters.
    { name: 'OPERATINGACCOUNTHARBOURSTREETBAKERY', others: [], n: 20, want: 'OPERATING…REETBAKERY' },
  ];
  for (const c of cases) {
    it(`${c.name} in ${c.n} characters`, () => {
      const got = fitName(c.name, c.others, room(c.n));
      expect(got).toBe(c.want);
      expect(got.length).toBeLessThanOrEqual(c.n);
    });
  }

  it('names that differ stay different however little room there is', () => {
    const names = [
      original,
      restored,
      'Harbour Street Bakery North Annex Holdings LLC',
      'Harbour Street Bakery South Annex Holdings LLC',
      'Harbour Street Bakery LLC (restored 2026-12-16)',
    ];
    for (const n of [24, 30, 36, 44]) {
      const labels = names.map((name) => fitName(name, names, room(n)));
      expect(new Set(labels).size, labels.join(' | ')).toBe(names.length);
      for (const l of labels) expect(l.length).toBeLessThanOrEqual(n);
    }
  });

  it('sharedStart counts what a name has in common with the most alike other name', () => {
    expect(sharedStart(restored, [original, restored])).toBe(original.length);
    expect(sharedStart('Cove', ['Bay'])).toBe(0);
  });
});
