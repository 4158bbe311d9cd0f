// The Reports screen's sentences and CSV rows, kept apart from the drawing.
import { longDate, money, PERIODS, plainAmount, shortDate, type PeriodKey } from '../format';

export interface ReportLine {
  account_id?: number | null;
  code: string;
  name: string;
  amount: number;
}

export interface Section {
  lines: ReportLine[];
  total: number;
}

export interface Pnl {
  from: string;
  to: string;
  basis: string;
  income: Section;
  cogs: Section;
  gross_profit: number;
  expenses: Section;
  net: number;
}

export interface BalanceSheet {
  as_of: string;
  basis: string;
  assets: Section;
  liabilities: Section;
  equity: Section;
  total_liabilities_and_equity: number;
  balanced: boolean;
}

export interface CashMonth {
  label: string;
  start: number;
  money_in: number;
  money_out: number;
  end: number;
  /** Opening balances inside `start` that the month before did not hold. */
  opening?: number;
}

export interface CashSummary {
  from: string;
  to: string;
  start: number;
  money_in: number;
  money_out: number;
  end: number;
  opening?: number;
  months: CashMonth[];
}

/** One row of profit and loss by month: [type, account name, amount per month]. */
export type PnlRow = [string, string, number[]];

export interface PnlByMonth {
  months: string[];
  rows: PnlRow[];
}

export interface TbLine {
  code: string;
  name: string;
  type: string;
  debit: number;
  credit: number;
}

export interface TrialBalance {
  as_of: string;
  lines: TbLine[];
  total_debit: number;
  total_credit: number;
}

const whole = (c: number) => money(c, { noCents: true });

/** A share of the base as "42%", or '' when the base is zero. */
export function percentOf(value: number, base: number | undefined): string {
  if (!base) return '';
  return Math.round((value / base) * 100) + '%';
}

export function pnlSentence(p: Pnl): string {
  const income = p.income.total;
  if (income === 0 && p.cogs.total === 0 && p.expenses.total === 0) return 'No activity in this period yet.';
  let s: string;
  if (p.net >= 0) {
    s = 'You made ' + whole(p.net) + ' in profit on ' + whole(income) + ' coming in';
    if (income !== 0) s += ' — a ' + Math.round((p.net / income) * 100) + '% net margin';
    s += '.';
  } else {
    s =
      'You lost ' +
      whole(-p.net) +
      ': ' +
      whole(p.expenses.total + p.cogs.total) +
      ' went out against ' +
      whole(income) +
      ' coming in.';
  }
  const costs = [...p.expenses.lines, ...p.cogs.lines];
  if (costs.length > 0) {
    const biggest = costs.reduce((best, l) => (l.amount > best.amount ? l : best), costs[0]);
    s += ' Your biggest cost was ' + biggest.name.toLowerCase() + ' (' + whole(biggest.amount) + ').';
  }
  return s;
}

export function bsSentence(b: BalanceSheet): string {
  return (
    'On ' +
    longDate(b.as_of) +
    ' the business owned ' +
    whole(b.assets.total) +
    ' and owed ' +
    whole(b.liabilities.total) +
    ", so it's worth " +
    whole(b.equity.total) +
    ' to its owners on paper.'
  );
}

/** The opening balances a starting figure holds, said beneath it; '' when none. */
export function openingNote(opening: number | undefined): string {
  return opening ? 'includes ' + money(opening) + ' opening balance' : '';
}

export const BEFORE_BOOKS = 'This period ends before your books begin.';

export function cashSentence(c: CashSummary): string {
  // The months are listed from the books' beginning: one after the period's end means none are.
  if (c.months.length === 0) return c.from > c.to ? BEFORE_BOOKS : 'Add a checking or savings account to see your cash.';
  return (
    'Cash went from ' +
    whole(c.start) +
    ' to ' +
    whole(c.end) +
    ': ' +
    whole(c.money_in) +
    ' came in and ' +
    whole(c.money_out) +
    ' went out (card payments count as money out).'
  );
}

/** Rows of P&L by month for one type, with per-month sums. */
export function byMonthGroup(p: PnlByMonth, type: string): { rows: PnlRow[]; sums: number[] } {
  const rows = p.rows.filter((r) => r[0] === type);
  const sums = p.months.map((_, i) => rows.reduce((s, r) => s + (r[2][i] ?? 0), 0));
  return { rows, sums };
}

export const sumOf = (xs: number[]) => xs.reduce((s, x) => s + x, 0);

type Row = (string | number)[];

function sectionRows(title: string, s: Section): Row[] {
  return [
    [title],
    ...s.lines.map((l) => ['  ' + l.name, plainAmount(l.amount)]),
    ['Total ' + title.toLowerCase(), plainAmount(s.total)],
  ];
}

export type ReportTab = 'pnl' | 'bs' | 'cash' | 'accountant';

/** The file name and rows of the shown report's CSV. */
export function reportCsv(
  tab: ReportTab,
  company: string,
  data: { pnl?: Pnl; bs?: BalanceSheet; cash?: CashSummary; byMonth?: PnlByMonth },
  range: { from: string; to: string },
  basis: string,
): { filename: string; rows: Row[] } | null {
  if (tab === 'pnl' && data.pnl) {
    const p = data.pnl;
    return {
      filename: `${company} Profit and Loss ${p.from} to ${p.to}`,
      rows: [
        ['Profit & Loss', `${p.from} to ${p.to}`, `${basis} basis`],
        [],
        ...sectionRows('Money in', p.income),
        ...sectionRows('Cost to deliver', p.cogs),
        ['Gross profit', plainAmount(p.gross_profit)],
        ...sectionRows('Running the business', p.expenses),
        ['Profit', plainAmount(p.net)],
      ],
    };
  }
  if (tab === 'bs' && data.bs) {
    const b = data.bs;
    return {
      filename: `${company} Balance Sheet ${b.as_of}`,
      rows: [
        ['Balance Sheet', `as of ${b.as_of}`],
        [],
        ...sectionRows('Assets', b.assets),
        ...sectionRows('Liabilities', b.liabilities),
        ...sectionRows('Equity', b.equity),
        ['Total liabilities and equity', plainAmount(b.total_liabilities_and_equity)],
      ],
    };
  }
  if (tab === 'cash' && data.cash) {
    const c = data.cash;
    return {
      filename: `${company} Cash Summary ${c.from} to ${c.to}`,
      rows: [
        ['Month', 'Starting cash', 'Money in', 'Money out', 'Ending cash'],
        ...c.months.map((m) => [
          m.label,
          plainAmount(m.start),
          plainAmount(m.money_in),
          plainAmount(m.money_out),
          plainAmount(m.end),
        ]),
      ],
    };
  }
  if (tab === 'accountant' && data.byMonth) {
    const p = data.byMonth;
    return {
      filename: `${company} P&L by month ${range.from} to ${range.to}`,
      rows: [
        ['Type', 'Category', ...p.months, 'Total'],
        ...p.rows.map((r) => [r[0], r[1], ...r[2].map(plainAmount), plainAmount(sumOf(r[2]))]),
      ],
    };
  }
  return null;
}

/** Where the Reports screen stood: carried along a drill so that "Back to report" returns there. */
export interface ReportPlace {
  tab: ReportTab;
  period: PeriodKey;
  from: string;
  to: string;
  as_of: string;
}

const REPORT_TAB_KEYS: readonly string[] = ['pnl', 'bs', 'cash', 'accountant'];

/** The place a drill carried back, or null when the parameters hold none. */
export function readReportPlace(v: unknown): ReportPlace | null {
  if (v === null || typeof v !== 'object') return null;
  const p = v as Record<string, unknown>;
  const ymd = (x: unknown) => typeof x === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(x);
  if (!REPORT_TAB_KEYS.includes(String(p.tab))) return null;
  if (!PERIODS.some((k) => k.key === p.period)) return null;
  if (!ymd(p.from) || !ymd(p.to) || !ymd(p.as_of)) return null;
  return p as unknown as ReportPlace;
}

/** One journal line behind a report line (reports.detail). */
export interface DetailLine {
  date: string;
  description: string;
  amount: number;
  txn_id: number | null;
  bank: string | null;
}

/** The start of a balance-sheet line's range: everything up to its date. */
export const FROM_THE_START = '0000-01-01';

/** A report line's range in words: "up to Mar 5" for a balance-sheet line, else "from Jan 1 to Mar 5". */
export function rangeWords(from: string, to: string): string {
  return from === FROM_THE_START ? 'up to ' + shortDate(to) : 'from ' + shortDate(from) + ' to ' + shortDate(to);
}

/** A drill from a report line: the account, the report's range and basis, the way back. */
export interface ReportDrill {
  id: number;
  bank: boolean;
  name: string;
  from: string;
  to: string;
  basis: 'cash' | 'accrual';
  report: ReportPlace;
}

/**
 * The drill a report line's parameters describe, or null for any other
 * opening of the Transactions screen (those list the bank rows).
 */
export function readReportDrill(params: Record<string, unknown>): ReportDrill | null {
  const report = readReportPlace(params.report);
  const basis = params.basis;
  if (!report || (basis !== 'cash' && basis !== 'accrual')) return null;
  const bank = typeof params.account_id === 'number';
  const id = bank ? params.account_id : params.category_id;
  if (typeof id !== 'number' || typeof params.from !== 'string' || typeof params.to !== 'string') return null;
  const name = typeof params.name === 'string' ? params.name : '';
  return { id, bank, name, from: params.from, to: params.to, basis, report };
}
