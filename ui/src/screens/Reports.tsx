import { useEffect, useRef, useState } from 'react';
import { callApi, errorText } from '../api';
import { csvText, longDate, money, PERIODS, periodRange, toYmd, type PeriodKey } from '../format';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import {
  BEFORE_BOOKS,
  bsSentence,
  byMonthGroup,
  cashSentence,
  FROM_THE_START,
  openingNote,
  percentOf,
  pnlSentence,
  readReportPlace,
  reportCsv,
  sumOf,
  type BalanceSheet,
  type CashSummary,
  type Pnl,
  type PnlByMonth,
  type ReportLine,
  type ReportPlace,
  type ReportTab,
  type Section,
  type TrialBalance,
} from './reportLogic';
import { usePackageYears } from './packageYears';
import { PrintButton, shortPath, Tabs } from './shared';
import './reports.css';

const REPORT_TABS: ReadonlyArray<{ key: ReportTab; label: string }> = [
  { key: 'pnl', label: 'Profit & Loss' },
  { key: 'bs', label: 'Balance Sheet' },
  { key: 'cash', label: 'Cash summary' },
  { key: 'accountant', label: 'For your accountant' },
];

type Drill = (line: ReportLine) => void;

function GroupLabel({ title, term }: { title: string; term: string }) {
  return (
    <span className="group-label">
      {title}
      <small>{term}</small>
    </span>
  );
}

function ReportSection({
  title,
  term,
  section,
  base,
  drill,
}: {
  title: string;
  term: string;
  section: Section;
  base?: number;
  drill: Drill;
}) {
  if (title === 'Cost to deliver' && section.lines.length === 0) return null;
  return (
    <>
      <tr className="group">
        <td colSpan={3}>
          <GroupLabel title={title} term={term} />
        </td>
      </tr>
      {section.lines.length === 0 && (
        <tr className="line">
          <td className="sub" colSpan={3}>
            Nothing yet
          </td>
        </tr>
      )}
      {section.lines.map((l, i) => {
        const open = l.account_id !== undefined && l.account_id !== null;
        return (
          <tr
            key={i}
            className={'line' + (open ? ' clickable' : '')}
            title={open ? 'See transactions' : undefined}
            onClick={open ? () => drill(l) : undefined}
          >
            <td>
              <bdi>{l.name}</bdi>
              {l.name.startsWith('Uncategorized') && (
                <span className="pill warn" style={{ marginLeft: 8 }}>
                  needs sorting
                </span>
              )}
            </td>
            <td className="num">{money(l.amount)}</td>
            <td className="num sub">{base === undefined ? '' : percentOf(l.amount, base)}</td>
          </tr>
        );
      })}
      <tr className="total">
        <td>Total {title.toLowerCase()}</td>
        <td className="num">{money(section.total)}</td>
        <td className="num sub">{base === undefined ? '' : percentOf(section.total, base)}</td>
      </tr>
    </>
  );
}

// On paper the basis stands beside the period or date: the note that says
// it on screen is left out with the controls.
function ReportCard({
  title,
  meta,
  basis,
  children,
}: {
  title: React.ReactNode;
  meta: string;
  basis?: string;
  children: React.ReactNode;
}) {
  return (
    <div className="card">
      <div className="card-head">
        <h2>{title}</h2>
        <span className="meta">
          {meta}
          {basis && <span className="print-only"> · {basis}</span>}
        </span>
      </div>
      <div className="table-wrap">{children}</div>
    </div>
  );
}

function PnlReport({ p, company, basis, drill }: { p: Pnl; company: string; basis: string; drill: Drill }) {
  const base = p.income.total;
  return (
    <>
      <p className="answer">{pnlSentence(p)}</p>
      <ReportCard
        title={<><bdi>{company}</bdi> · Profit &amp; Loss</>}
        meta={longDate(p.from) + ' – ' + longDate(p.to)}
        basis={basis}
      >
        <table className="report">
          <tbody>
            <ReportSection title="Money in" term="Income" section={p.income} base={base} drill={drill} />
            <ReportSection title="Cost to deliver" term="Cost of goods sold" section={p.cogs} base={base} drill={drill} />
            <tr className="total">
              <td>
                <GroupLabel title="Gross profit" term="Money in minus cost to deliver" />
              </td>
              <td className="num">{money(p.gross_profit)}</td>
              <td className="num sub">{percentOf(p.gross_profit, base)}</td>
            </tr>
            <ReportSection title="Running the business" term="Operating expenses" section={p.expenses} base={base} drill={drill} />
            <tr className="grand">
              <td>
                <GroupLabel title="Profit" term="Net income" />
              </td>
              <td className="num" style={{ color: p.net < 0 ? 'var(--bad)' : 'var(--brand)' }}>
                {money(p.net)}
              </td>
              <td className="num sub">{percentOf(p.net, base)}</td>
            </tr>
          </tbody>
        </table>
      </ReportCard>
    </>
  );
}

function BsReport({ b, company, basis, drill }: { b: BalanceSheet; company: string; basis: string; drill: Drill }) {
  return (
    <>
      <p className="answer">{bsSentence(b)}</p>
      <ReportCard title={<><bdi>{company}</bdi> · Balance Sheet</>} meta={'As of ' + longDate(b.as_of)} basis={basis}>
        <table className="report">
          <tbody>
            <ReportSection title="What the business owns" term="Assets" section={b.assets} drill={drill} />
            <ReportSection title="What the business owes" term="Liabilities" section={b.liabilities} drill={drill} />
            <ReportSection title="What belongs to the owners" term="Equity" section={b.equity} drill={drill} />
            <tr className="grand">
              <td>
                <GroupLabel title="Owes + owners' share" term="Liabilities + equity" />
              </td>
              <td className="num">{money(b.total_liabilities_and_equity)}</td>
              <td className="num">{b.balanced ? 'Balanced ✓' : 'Out of balance'}</td>
            </tr>
          </tbody>
        </table>
      </ReportCard>
    </>
  );
}

// Where opening balances enter, the starting figure says so: the month
// starts from the one before's end plus them.
function StartingCash({ cents, opening }: { cents: number; opening?: number }) {
  const note = openingNote(opening);
  return (
    <>
      {money(cents)}
      {note && <small className="opening-note">{note}</small>}
    </>
  );
}

function CashReport({ c, company }: { c: CashSummary; company: string }) {
  return (
    <>
      <p className="answer">{cashSentence(c)}</p>
      <ReportCard title={<><bdi>{company}</bdi> · Cash summary</>} meta={'Checking + savings · ' + longDate(c.from) + ' – ' + longDate(c.to)}>
        <table className="data">
          <thead>
            <tr>
              <th>Month</th>
              <th className="num">Starting cash</th>
              <th className="num">Money in</th>
              <th className="num">Money out</th>
              <th className="num">Ending cash</th>
            </tr>
          </thead>
          <tbody>
            {c.months.map((m, i) => (
              <tr key={i}>
                <td className="strong">{m.label}</td>
                <td className="num">
                  <StartingCash cents={m.start} opening={m.opening} />
                </td>
                <td className="num in">+{money(m.money_in)}</td>
                <td className="num">−{money(m.money_out)}</td>
                <td className="num strong">{money(m.end)}</td>
              </tr>
            ))}
            {c.months.length > 1 && (
              <tr style={{ background: 'var(--brand-tint)' }}>
                <td className="strong">Total</td>
                <td className="num">
                  <StartingCash cents={c.start} opening={c.opening} />
                </td>
                <td className="num in strong">+{money(c.money_in)}</td>
                <td className="num strong">−{money(c.money_out)}</td>
                <td className="num strong">{money(c.end)}</td>
              </tr>
            )}
          </tbody>
        </table>
      </ReportCard>
    </>
  );
}

// Printed, the months go onto the page this many at a time, each part with
// the categories, so that a year prints whole on a portrait page.
const PRINT_MONTHS = 6;

// P&L by month over the months `cols` (indexes into p.months), with the
// total column when `total`.
function ByMonthTable({ p, cols, total, className }: { p: PnlByMonth; cols: number[]; total: boolean; className: string }) {
  const whole = (c: number) => money(c, { noCents: true });
  const income = byMonthGroup(p, 'income');
  const expense = byMonthGroup(p, 'expense');
  const profit = p.months.map((_, i) => income.sums[i] - expense.sums[i]);
  const span = cols.length + (total ? 2 : 1);
  const figures = (xs: number[], shown: (x: number) => string) => (
    <>
      {cols.map((j) => (
        <td key={j} className="num">
          {shown(xs[j])}
        </td>
      ))}
      {total && <td className="num strong">{whole(sumOf(xs))}</td>}
    </>
  );
  const group = (label: string, g: typeof income, type: string) => (
    <>
      {/* The label in a cell of its own, to stay in view with the categories. */}
      <tr className="group">
        <td>{label}</td>
        <td colSpan={span - 1} />
      </tr>
      {g.rows.map((r, i) => (
        <tr key={type + i}>
          <td className="category">{r[1]}</td>
          {figures(r[2], (a) => (a === 0 ? '—' : whole(a)))}
        </tr>
      ))}
      <tr className="strong sum">
        <td>Total</td>
        {figures(g.sums, whole)}
      </tr>
    </>
  );
  return (
    <table className={'data by-month ' + className}>
      <thead>
        <tr>
          <th>Category</th>
          {cols.map((j) => (
            <th key={j} className="num">
              {p.months[j]}
            </th>
          ))}
          {total && <th className="num">Total</th>}
        </tr>
      </thead>
      <tbody>
        {group('Money in', income, 'income')}
        {group('Money out', expense, 'expense')}
        <tr className="strong profit">
          <td>Profit</td>
          {figures(profit, whole)}
        </tr>
      </tbody>
    </table>
  );
}

function ByMonthCard({ p, range, basis }: { p: PnlByMonth; range: { from: string; to: string }; basis: string }) {
  const all = p.months.map((_, i) => i);
  const parts: number[][] = [];
  for (let i = 0; i < all.length; i += PRINT_MONTHS) parts.push(all.slice(i, i + PRINT_MONTHS));
  return (
    <ReportCard title="P&L by month" meta={longDate(range.from) + ' – ' + longDate(range.to)} basis={basis}>
      {p.months.length === 0 ? (
        <p className="empty-note">{BEFORE_BOOKS}</p>
      ) : (
        <>
          {/* Wider than the card, the months scroll sideways beside the categories. */}
          <div className="by-month-scroll no-print" tabIndex={0} role="region" aria-label="P&L by month">
            <ByMonthTable p={p} cols={all} total className="" />
          </div>
          {parts.map((cols, k) => (
            <ByMonthTable key={k} p={p} cols={cols} total={k === parts.length - 1} className="print-only" />
          ))}
        </>
      )}
    </ReportCard>
  );
}

function TrialBalanceCard({ t, basis }: { t: TrialBalance; basis: string }) {
  return (
    <ReportCard title="Trial balance" meta={'As of ' + longDate(t.as_of)} basis={basis}>
      <table className="data">
        <thead>
          <tr>
            <th>Code</th>
            <th>Account</th>
            <th className="num">Debit</th>
            <th className="num">Credit</th>
          </tr>
        </thead>
        <tbody>
          {t.lines.map((l, i) => (
            <tr key={i}>
              <td className="sub">{l.code}</td>
              <td>{l.name}</td>
              <td className="num">{l.debit === 0 ? '' : money(l.debit)}</td>
              <td className="num">{l.credit === 0 ? '' : money(l.credit)}</td>
            </tr>
          ))}
          <tr style={{ background: 'var(--brand-tint)' }}>
            <td />
            <td className="strong">Total {t.total_debit === t.total_credit ? '(balanced ✓)' : ''}</td>
            <td className="num strong">{money(t.total_debit)}</td>
            <td className="num strong">{money(t.total_credit)}</td>
          </tr>
        </tbody>
      </table>
    </ReportCard>
  );
}

interface Data {
  pnl?: Pnl;
  bs?: BalanceSheet;
  cash?: CashSummary;
  byMonth?: PnlByMonth;
  tb?: TrialBalance;
}

export const REVERSED_RANGE = "The end date can't be before the start date";

/** Profit and loss, balance sheet, cash summary and the accountant's pages. */
export function ReportsScreen({ company, go, version, params }: ScreenProps) {
  const toast = useToast();
  // Back from a drill, the screen opens where it was.
  const [place] = useState(() => readReportPlace(params.report));
  const [tab, setTab] = useState<ReportTab>(place?.tab ?? 'pnl');
  const [period, setPeriod] = useState<PeriodKey>(place?.period ?? 'this_month');
  const [custom, setCustom] = useState(() =>
    place?.period === 'custom' ? { from: place.from, to: place.to } : periodRange('this_month'),
  );
  const [asOf, setAsOf] = useState(() => place?.as_of ?? toYmd(new Date()));
  const [basis, setBasis] = useState<string | null>(null);
  const [bankIds, setBankIds] = useState<Set<number>>(new Set());
  const [data, setData] = useState<Data>({});
  const [error, setError] = useState<string | null>(null);
  const [pkgBusy, setPkgBusy] = useState(false);
  const [allBusy, setAllBusy] = useState(false);
  const [csvBusy, setCsvBusy] = useState(false);
  const seq = useRef(0);

  const range = period === 'custom' ? custom : periodRange(period);
  // A range that ends before it starts is refused beside the dates; nothing is asked for it.
  const reversed = tab !== 'bs' && range.to < range.from;
  const cid = company.id;

  useEffect(() => {
    callApi<{ basis?: string }>('settings.get', { company: cid })
      .then((s) => setBasis(s?.basis === 'accrual' ? 'accrual' : 'cash'))
      .catch(() => setBasis('cash'));
    callApi<{ id: number }[]>('bank.list', { company: cid })
      .then((l) => setBankIds(new Set((Array.isArray(l) ? l : []).map((a) => a.id))))
      .catch(() => {});
  }, [cid]);

  useEffect(() => {
    const n = ++seq.current;
    if (basis === null) return;
    setError(null);
    if (reversed) return;
    const live = () => n === seq.current;
    const fail = (e: unknown) => {
      if (live()) setError(errorText(e));
    };
    const { from, to } = range;
    if (tab === 'pnl') {
      callApi<Pnl>('reports.pnl', { company: cid, from, to, basis })
        .then((pnl) => live() && setData((d) => ({ ...d, pnl })))
        .catch(fail);
    } else if (tab === 'bs') {
      callApi<BalanceSheet>('reports.balanceSheet', { company: cid, as_of: asOf, basis })
        .then((bs) => live() && setData((d) => ({ ...d, bs })))
        .catch(fail);
    } else if (tab === 'cash') {
      callApi<CashSummary>('reports.cashSummary', { company: cid, from, to })
        .then((cash) => live() && setData((d) => ({ ...d, cash })))
        .catch(fail);
    } else {
      Promise.all([
        callApi<PnlByMonth>('reports.pnlByMonth', { company: cid, from, to, basis }),
        callApi<TrialBalance>('reports.trialBalance', { company: cid, as_of: to, basis }),
      ])
        .then(([byMonth, tb]) => live() && setData((d) => ({ ...d, byMonth, tb })))
        .catch(fail);
    }
  }, [cid, tab, range.from, range.to, asOf, basis, version, reversed]);

  const drill = (from: string, to: string) => (l: ReportLine) => {
    const id = l.account_id as number;
    const report: ReportPlace = { tab, period, from: range.from, to: range.to, as_of: asOf };
    // The basis lets the drill list the entries that add up to the figure.
    const where = bankIds.has(id) ? { account_id: id } : { category_id: id };
    go('transactions', { ...where, from, to, report, basis, name: l.name });
  };

  const exportCsv = () => {
    const csv = reportCsv(tab, company.name, data, range, basis ?? 'cash');
    if (!csv) return;
    setCsvBusy(true);
    callApi<{ path: string }>('export.csv', { company: cid, filename: csv.filename, content: csvText(csv.rows) })
      .then((r) => toast('Saved to ' + shortPath(r.path)))
      .catch((e) => toast(errorText(e)))
      .finally(() => setCsvBusy(false));
  };

  const exportAll = () => {
    setAllBusy(true);
    callApi<{ path: string }>('export.all', { company: cid })
      .then((r) => toast('Everything saved to ' + shortPath(r.path)))
      .catch((e) => toast(errorText(e)))
      .finally(() => setAllBusy(false));
  };

  const pkg = usePackageYears(cid, tab === 'accountant');
  const makePackage = () => {
    const year = pkg.year;
    if (year === null) return;
    setPkgBusy(true);
    callApi<{ path: string }>('export.package', { company: cid, year })
      .then((r) => toast(year + ' package saved to ' + shortPath(r.path)))
      .catch((e) => toast(errorText(e)))
      .finally(() => setPkgBusy(false));
  };

  const basisName = basis === 'accrual' ? 'Accrual basis' : 'Cash basis';
  const basisNote = (tab === 'pnl' || tab === 'bs') && (
    <span className="note">
      {basisName} ·{' '}
      <button type="button" className="link-btn" onClick={() => go('settings', { card: 'basis' })}>
        change
      </button>
    </span>
  );

  let body: React.ReactNode;
  if (reversed && tab !== 'accountant') {
    body = null;
  } else if (tab === 'pnl') {
    body = data.pnl ? (
      <PnlReport p={data.pnl} company={company.name} basis={basisName} drill={drill(range.from, range.to)} />
    ) : (
      <Loading />
    );
  } else if (tab === 'bs') {
    body = data.bs ? (
      <BsReport b={data.bs} company={company.name} basis={basisName} drill={drill(FROM_THE_START, asOf)} />
    ) : (
      <Loading />
    );
  } else if (tab === 'cash') {
    body = data.cash ? <CashReport c={data.cash} company={company.name} /> : <Loading />;
  } else {
    body = (
      <>
        <div className="banner no-print">
          <div style={{ flex: 1 }}>
            <strong>Everything your accountant needs</strong>: every transaction, the general ledger, P&amp;L by month,
            balance sheet and trial balance, as plain CSV files.
          </div>
          <button type="button" className="btn btn-primary" disabled={allBusy} onClick={exportAll}>
            <Icon name="download" />
            {allBusy ? 'Exporting…' : 'Export all my books'}
          </button>
        </div>
        <div className="banner no-print">
          <div style={{ flex: 1 }}>
            {pkg.years?.length === 0 ? (
              <>
                <strong>Year-end package</strong>: nothing to hand off yet. It's ready once your books hold a
                transaction.
              </>
            ) : (
              <>
                Year-end package for{' '}
                {pkg.years && pkg.years.length > 1 ? (
                  <select
                    className="field"
                    aria-label="Package year"
                    value={pkg.year ?? ''}
                    onChange={(e) => pkg.setYear(Number(e.target.value))}
                  >
                    {pkg.years.map((y) => (
                      <option key={y} value={y}>
                        {y}
                      </option>
                    ))}
                  </select>
                ) : (
                  <strong>{pkg.year ?? ''}</strong>
                )}
                : P&amp;L, balance sheet, expenses by category and a list of vendors who may need a 1099, ready to hand
                off.
              </>
            )}
          </div>
          <button
            type="button"
            className="btn btn-outline-brand"
            disabled={pkgBusy || pkg.year === null}
            onClick={makePackage}
          >
            <Icon name="download" />
            {pkgBusy ? 'Preparing…' : 'Create accountant package'}
          </button>
        </div>
        {reversed ? null : data.byMonth && data.tb ? (
          <>
            <ByMonthCard p={data.byMonth} range={range} basis={basisName} />
            <TrialBalanceCard t={data.tb} basis={basisName} />
          </>
        ) : (
          <Loading />
        )}
      </>
    );
  }

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h1>Reports</h1>
          <p className="no-print">Always up to date. Click any line to see the transactions behind it.</p>
        </div>
        <div className="actions no-print">
          <button type="button" className="btn" disabled={csvBusy || reversed} onClick={exportCsv}>
            <Icon name="download" />
            Export CSV
          </button>
          <PrintButton />
        </div>
      </div>
      <div className="no-print">
        <Tabs label="Report" tabs={REPORT_TABS} value={tab} onChange={setTab} />
      </div>
      <div className="toolbar no-print">
        <div className="actions" style={{ alignItems: 'center' }}>
          {tab === 'bs' ? (
            <label>
              As of{' '}
              <input className="field" type="date" value={asOf} onChange={(e) => e.target.value && setAsOf(e.target.value)} />
            </label>
          ) : (
            <>
              <label>
                <span className="sr-only">Period</span>
                <select
                  className="field"
                  aria-label="Period"
                  value={period}
                  onChange={(e) => setPeriod(e.target.value as PeriodKey)}
                >
                  {PERIODS.map((p) => (
                    <option key={p.key} value={p.key}>
                      {p.label}
                    </option>
                  ))}
                </select>
              </label>
              {period === 'custom' && (
                <>
                  <input
                    className="field"
                    type="date"
                    aria-label="From"
                    value={custom.from}
                    onChange={(e) => e.target.value && setCustom((c) => ({ ...c, from: e.target.value }))}
                  />
                  <span>to</span>
                  <input
                    className="field"
                    type="date"
                    aria-label="To"
                    value={custom.to}
                    onChange={(e) => e.target.value && setCustom((c) => ({ ...c, to: e.target.value }))}
                  />
                  {reversed && (
                    <span className="error" role="alert">
                      {REVERSED_RANGE}
                    </span>
                  )}
                </>
              )}
            </>
          )}
        </div>
        {basisNote}
      </div>
      {error !== null && <p className="error">{error}</p>}
      {body}
    </div>
  );
}
