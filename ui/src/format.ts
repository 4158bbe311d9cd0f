// Formatting of money and dates for the page: always "en-US", whatever the
// user's locale, and always with local calendar dates.

// Formatters are made once: making one per call was most of drawing a long list.
const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const MONTH_DAY = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });
const MONTH_DAY_YEAR = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
const LONG_DATE = new Intl.DateTimeFormat('en-US', { month: 'long', day: 'numeric', year: 'numeric' });

function group(n: number): string {
  return GROUPED.format(n);
}

/**
 * Cents as "$1,234.56" and "−$1,234.56" (U+2212). noCents rounds to whole
 * dollars, halves away from zero; sign puts "+" before amounts above zero.
 */
export function money(cents: number, opts: { noCents?: boolean; sign?: boolean } = {}): string {
  const c = Math.round(cents);
  const abs = Math.abs(c);
  const figure = opts.noCents
    ? group(Math.floor((abs + 50) / 100))
    : group(Math.floor(abs / 100)) + '.' + String(abs % 100).padStart(2, '0');
  if (c < 0) return '\u2212$' + figure;
  return (opts.sign && c > 0 ? '+' : '') + '$' + figure;
}

/** Cents as plain text: "-1234.56", no grouping and no currency sign. */
export function plainAmount(cents: number): string {
  const c = Math.round(cents);
  const abs = Math.abs(c);
  return (c < 0 ? '-' : '') + Math.floor(abs / 100) + '.' + String(abs % 100).padStart(2, '0');
}

/** "YYYY-MM-DD" read as a local calendar date; null when it is no date. */
export function parseYmd(ymd: string): Date | null {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(ymd ?? '');
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}

/** "Mar 5" in the current year, else "Mar 5, 2025". */
export function shortDate(ymd: string): string {
  const d = parseYmd(ymd);
  if (!d) return ymd;
  const thisYear = d.getFullYear() === new Date().getFullYear();
  return (thisYear ? MONTH_DAY : MONTH_DAY_YEAR).format(d);
}

/** "March 5, 2025". */
export function longDate(ymd: string): string {
  const d = parseYmd(ymd);
  if (!d) return ymd;
  return LONG_DATE.format(d);
}

/** A local date as "YYYY-MM-DD". */
export function toYmd(d: Date): string {
  const mm = String(d.getMonth() + 1).padStart(2, '0');
  const dd = String(d.getDate()).padStart(2, '0');
  return `${d.getFullYear()}-${mm}-${dd}`;
}

export type PeriodKey = 'this_month' | 'last_month' | 'this_quarter' | 'last_quarter' | 'ytd' | 'last_year' | 'custom';

export const PERIODS: ReadonlyArray<{ key: PeriodKey; label: string }> = [
  { key: 'this_month', label: 'This month' },
  { key: 'last_month', label: 'Last month' },
  { key: 'this_quarter', label: 'This quarter' },
  { key: 'last_quarter', label: 'Last quarter' },
  { key: 'ytd', label: 'Year to date' },
  { key: 'last_year', label: 'Last year' },
  { key: 'custom', label: 'Custom' },
];

// First day of month m (counted from 0, may roll over) to the last day of month
// m + span - 1; Date rolls months past either end of the year.
function months(y: number, m: number, span: number): { from: string; to: string } {
  return { from: toYmd(new Date(y, m, 1)), to: toYmd(new Date(y, m + span, 0)) };
}

/** The date range of a period around the given day (today by default). */
export function periodRange(key: string, day: Date = new Date()): { from: string; to: string } {
  const y = day.getFullYear();
  const m = day.getMonth();
  const q = Math.floor(m / 3);
  switch (key) {
    case 'last_month':
      return months(y, m - 1, 1);
    case 'this_quarter':
      return months(y, 3 * q, 3);
    case 'last_quarter':
      return months(y, 3 * q - 3, 3);
    case 'ytd':
      return { from: toYmd(new Date(y, 0, 1)), to: toYmd(day) };
    case 'last_year':
      return { from: toYmd(new Date(y - 1, 0, 1)), to: toYmd(new Date(y - 1, 11, 31)) };
    default:
      return months(y, m, 1);
  }
}

/** One cell of a CSV line the page writes, with the spreadsheet formula guard. */
export function csvCell(value: unknown): string {
  let s = value === null || value === undefined ? '' : String(value);
  if (typeof value === 'string' && (/^[=+@\t\r]/.test(s) || /^-(?!\d)/.test(s))) s = "'" + s;
  return /[",\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

/** Rows of cells as CSV text: "," between cells, a line feed after every line. */
export function csvText(rows: ReadonlyArray<ReadonlyArray<unknown>>): string {
  return rows.map((r) => r.map(csvCell).join(',') + '\n').join('');
}

/** A backup's time "2026-03-05 15:05:00" as "Mar 5, 2026 at 3:05 PM". */
export function backupTime(text: string): string {
  // Backup files store their time as "HHMMSS"; settings store "HH:MM:SS".
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):?(\d{2})/.exec(text ?? '');
  if (!m) return text ? text : 'Unknown date';
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  if (Number.isNaN(d.getTime())) return text;
  const date = d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
  // Written out by hand: ICU puts a narrow no-break space before AM/PM.
  const h = d.getHours();
  const time = `${h % 12 === 0 ? 12 : h % 12}:${String(d.getMinutes()).padStart(2, '0')} ${h < 12 ? 'AM' : 'PM'}`;
  return `${date} at ${time}`;
}

// The space characters the books trim from an amount's ends.
const SPACE = '[ \\t\\n\\v\\f\\r\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const EDGE_SPACE = new RegExp(`^${SPACE}+|${SPACE}+$`, 'g');

/**
 * Cents of a typed amount, read by the same rule as the books read typed and
 * imported amounts; null when the text is no amount. "$", "+" and spaces are
 * skipped; "(…)", a closing "DR" and each minus sign before or after the
 * digits negate; "," groups thousands only before groups of three digits, so
 * "1,50" is no amount rather than 150.00.
 */
export function parseMoney(text: string): number | null {
  let s = (text ?? '').replace(EDGE_SPACE, '');
  if (s === '') return null;
  let negations = 0;
  if (s.length >= 2 && s.startsWith('(') && s.endsWith(')')) {
    s = s.slice(1, -1);
    negations++;
  }
  const suffix = s.length >= 2 ? s.slice(-2).toLowerCase() : '';
  if (suffix === 'cr') {
    s = s.slice(0, -2);
  } else if (suffix === 'dr') {
    s = s.slice(0, -2);
    negations++;
  }
  let digits = '';
  let seenDigit = false;
  let trailingMinus = false;
  let seenPoint = false;
  let group = -1; // digits since the last ",", -1 before any
  for (const c of s) {
    if (c === ',') {
      if (seenPoint || (group !== -1 && group !== 3)) return null;
      group = 0;
    } else if (c === ' ' || c === '$' || c === '+') {
      // skipped
    } else if (c === '-' || c === '\u2212') {
      if (trailingMinus) return null;
      if (seenDigit) trailingMinus = true;
      negations++;
    } else if ((c >= '0' && c <= '9') || c === '.') {
      if (trailingMinus) return null;
      if (c === '.') {
        if (group !== -1 && group !== 3) return null;
        group = -1;
        seenPoint = true;
      } else {
        seenDigit = true;
        if (group !== -1) group++;
      }
      digits += c;
    } else {
      return null;
    }
  }
  if (group !== -1 && group !== 3) return null;
  if (!seenDigit) return null;
  const parts = digits.split('.');
  if (parts.length > 2) return null;
  const whole = parts[0].replace(/^0+/, '');
  const frac = parts[1] ?? '';
  if (whole.length > 12) return null;
  let cents = Number(whole || '0') * 100 + Number((frac + '00').slice(0, 2));
  if (frac.length > 2 && frac[2] >= '5') cents++;
  if (cents > 100_000_000_000) return null;
  return negations % 2 === 1 && cents !== 0 ? -cents : cents;
}
