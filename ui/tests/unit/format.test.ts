import { afterEach, describe, expect, it, vi } from 'vitest';
import { backupTime, csvCell, csvText, longDate, money, parseMoney, periodRange, plainAmount, shortDate, toYmd } from '../../src/format';

afterEach(() => {
  vi.useRealTimers();
});

describe('money', () => {
  it.each([
    [0, {}, '$0.00'],
    [0, { sign: true }, '$0.00'],
    [5, { sign: true }, '+$0.05'],
    [-5, {}, '\u2212$0.05'],
    [-5, { sign: true }, '\u2212$0.05'],
    [-123456, {}, '\u2212$1,234.56'],
    [123456789, {}, '$1,234,567.89'],
    [123450, { noCents: true }, '$1,235'],
    [123449, { noCents: true }, '$1,234'],
    [-150, { noCents: true }, '\u2212$2'],
    [-40, { noCents: true }, '\u2212$0'],
    [100000000000, {}, '$1,000,000,000.00'],
  ])('%d %o', (cents, opts, text) => {
    expect(money(cents, opts)).toBe(text);
  });

  it('never uses the hyphen for negative amounts', () => {
    expect(money(-1)).not.toContain('-');
  });
});

describe('plainAmount', () => {
  it.each([
    [-123456, '-1234.56'],
    [5, '0.05'],
    [-5, '-0.05'],
    [0, '0.00'],
    [100000000000, '1000000000.00'],
  ])('%d', (cents, text) => {
    expect(plainAmount(cents)).toBe(text);
  });
});

describe('dates', () => {
  it('shortDate leaves out the current year only', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 5, 15, 12));
    expect(shortDate('2026-03-05')).toBe('Mar 5');
    expect(shortDate('2025-03-05')).toBe('Mar 5, 2025');
    expect(shortDate('2026-12-31')).toBe('Dec 31');
  });

  it('reads dates as local calendar days', () => {
    expect(longDate('2025-03-05')).toBe('March 5, 2025');
    expect(longDate('2026-01-01')).toBe('January 1, 2026');
    expect(toYmd(new Date(2026, 0, 5))).toBe('2026-01-05');
  });

  it('keeps text that is no date', () => {
    expect(shortDate('')).toBe('');
    expect(longDate('soon')).toBe('soon');
  });
});

describe('periodRange', () => {
  const cases: [string, Date, string, string][] = [
    ['this_month', new Date(2026, 1, 10), '2026-02-01', '2026-02-28'],
    ['this_month', new Date(2024, 1, 10), '2024-02-01', '2024-02-29'],
    ['last_month', new Date(2026, 0, 15), '2025-12-01', '2025-12-31'],
    ['last_month', new Date(2026, 2, 31), '2026-02-01', '2026-02-28'],
    ['this_quarter', new Date(2025, 10, 30), '2025-10-01', '2025-12-31'],
    ['this_quarter', new Date(2026, 0, 1), '2026-01-01', '2026-03-31'],
    ['last_quarter', new Date(2026, 1, 10), '2025-10-01', '2025-12-31'],
    ['last_quarter', new Date(2026, 7, 10), '2026-04-01', '2026-06-30'],
    ['ytd', new Date(2026, 4, 7), '2026-01-01', '2026-05-07'],
    ['last_year', new Date(2026, 4, 7), '2025-01-01', '2025-12-31'],
    ['custom', new Date(2026, 3, 9), '2026-04-01', '2026-04-30'],
    ['nonsense', new Date(2026, 11, 9), '2026-12-01', '2026-12-31'],
  ];
  it.each(cases)('%s on %s', (key, day, from, to) => {
    expect(periodRange(key, day)).toEqual({ from, to });
  });
});

describe('csvCell', () => {
  it.each<[unknown, string]>([
    ['=SUM(A1)', "'=SUM(A1)"],
    ['+1', "'+1"],
    ['@x', "'@x"],
    ['\tx', "'\tx"],
    ['\rx', "'\rx"],
    ['-abc', "'-abc"],
    ['-', "'-"],
    ['-12.50', '-12.50'],
    [-5, '-5'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['a\rb', 'a\rb'],
    ['=a,b', '"\'=a,b"'],
    [null, ''],
    ['plain', 'plain'],
  ])('%j', (value, text) => {
    expect(csvCell(value)).toBe(text);
  });

  it('ends every line with a line feed', () => {
    expect(csvText([['a', 1], ['b,c', -2]])).toBe('a,1\n"b,c",-2\n');
  });
});

describe('backupTime', () => {
  it.each([
    ['2026-03-05 15:05:00', 'Mar 5, 2026 at 3:05 PM'],
    ['2026-03-05T00:07', 'Mar 5, 2026 at 12:07 AM'],
    ['2026-12-31 12:00:59', 'Dec 31, 2026 at 12:00 PM'],
    ['2026-12-13 202312', 'Dec 13, 2026 at 8:23 PM'],
    ['2026-01-02 000500', 'Jan 2, 2026 at 12:05 AM'],
    ['yesterday', 'yesterday'],
    ['', 'Unknown date'],
  ])('%s', (text, shown) => {
    expect(backupTime(text)).toBe(shown);
  });
});

// The same rule as the books' own amount reader, case for case.
describe('parseMoney', () => {
  it.each([
    ['$1,234.56', 123456],
    ['  42  ', 4200],
    ['\u00a042\u00a0', 4200],
    ['(45.00)', -4500],
    ['12.00 CR', 1200],
    ['12.00 dr', -1200],
    ['(12.00 DR)', 1200],
    ['(12.00) DR', null],
    ['12.00 CRDR', null],
    ['-$5', -500],
    ['$-5', -500],
    ['5- $', -500],
    ['\u22125', -500],
    ['--5', 500],
    ['-5-', 500],
    ['+5', 500],
    ['12 34', 123400],
    ['.5', 50],
    ['5.', 500],
    ['1.005', 101],
    ['1.004', 100],
    ['0.995', 100],
    ['-0.00', 0],
    ['1,000,000,000.00', 100000000000],
    ['1,000,000,000.01', null],
    ['999999999.995', 100000000000],
    ['1234567890123', null],
    ['-00000000001500.0000', -150000],
    ['0001000000000.01', null],
    ['23,45', null],
    ['1,50', null],
    ['1.234,56', null],
    ['1,2345', null],
    ['1.500,000', null],
    ['5,', null],
    ['1234,567', 123456700],
    ['1,234-', -123400],
    ['', null],
    ['$', null],
    ['-', null],
    ['()', null],
    ['1.2.3', null],
    ['5-3', null],
    ['5--', null],
    ['1e5', null],
    ['12abc', null],
    ['12 USD', null],
    ['\u20ac5', null],
  ])('%s is %s', (text, cents) => {
    expect(parseMoney(text)).toBe(cents);
  });
});
