import { useEffect, useState, type ReactNode } from 'react';
import { callApi, errorText } from '../api';
import { firstCall } from '../startCalls';
import { money } from '../format';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import {
  greeting,
  homeSummary,
  pctChange,
  relativeTime,
  reviewMinutes,
  txnCount,
  type Dashboard,
} from './homeText';
import { DataTable, ErrorPage } from './shared';
import './screens.css';

interface MonthState {
  month: string;
  label: string;
  state: string;
  review: number;
  txns: number;
}

interface CloseStatus {
  streak: number;
  next_to_close: string | null;
  months: MonthState[];
}

interface CheckReport {
  ok: boolean;
  problems: string[];
  warnings: { account_id: number; message: string }[];
  entries: number;
  checked_at: string;
}

const firstWord = (s: string) => (s ?? '').split(' ')[0];

/** Did the business make money this month, and what needs the user. */
export function HomeScreen({ company, go, version, bump, all, openCompany }: ScreenProps) {
  const showToast = useToast();
  const combined = all === true;
  const [dash, setDash] = useState<Dashboard | null>(null);
  const [status, setStatus] = useState<CloseStatus | null>(null);
  const [check, setCheck] = useState<CheckReport | null>(null);
  const [closing, setClosing] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    setDash(null);
    setCheck(null);
    firstCall<Dashboard>('dashboard', { company: combined ? 'all' : company.id })
      .then((d) => {
        if (!live) return;
        setDash(d);
        setError('');
      })
      .catch((e) => live && setError(errorText(e)));
    if (!combined) {
      firstCall<CloseStatus>('close.status', { company: company.id })
        .then((s) => live && setStatus(s))
        .catch(() => {});
      firstCall<CheckReport>('check.run', { company: company.id })
        .then((c) => live && setCheck(c))
        .catch(() => {});
    }
    return () => {
      live = false;
    };
  }, [company.id, combined, version]);

  // The combined view opens the first company that has such rows, not the
  // current company hidden behind it, which may have none.
  const sortThem = async () => {
    const params = { status: 'uncategorized' };
    if (!combined || !openCompany) {
      go('transactions', params);
      return;
    }
    try {
      const list = await callApi<{ id: string }[]>('companies.list');
      for (const c of Array.isArray(list) ? list : []) {
        const rows = await callApi<unknown[]>('txns.list', { company: c.id, status: 'uncategorized', limit: 1 });
        if (Array.isArray(rows) && rows.length > 0) {
          openCompany(c.id, 'transactions', params);
          return;
        }
      }
      showToast('Every transaction has a category now.');
      bump();
    } catch (e) {
      showToast(errorText(e));
    }
  };

  const closeMonth = async (label: string, month: string) => {
    setClosing(true);
    try {
      const r = await callApi<{ net: number; status: CloseStatus }>('close.close', { company: company.id, month });
      callApi<CheckReport>('check.run', { company: company.id })
        .then(setCheck)
        .catch(() => {});
      setStatus(r.status);
      const result = r.net >= 0 ? 'Profit: ' + money(r.net) + '.' : 'Loss: ' + money(-r.net) + '.';
      showToast(label + ' is closed. ' + result + ' Nothing in it can change by accident.');
      bump();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setClosing(false);
    }
  };

  const reopenMonth = async (label: string, month: string) => {
    if (!window.confirm('Reopen ' + label + "? You'll be able to change it again, and it leaves your streak until you close it again.")) {
      return;
    }
    try {
      const s = await callApi<CloseStatus>('close.reopen', { company: company.id, month });
      setStatus(s);
      bump();
    } catch (e) {
      showToast(errorText(e));
    }
  };

  if (error) return <ErrorPage error={error} />;
  if (!dash) {
    return (
      <div className="page">
        <Loading />
      </div>
    );
  }

  const who = combined ? 'All companies combined' : company.name;

  if (!dash.has_data) {
    return (
      <div className="page">
        <div className="page-head">
          <div>
            <h1>{greeting()}</h1>
            <p>
              <bdi>{who}</bdi>
            </p>
          </div>
        </div>
        <div className="card">
          <div className="empty">
            <span className="big ico info">
              <Icon name="bank" size={22} />
            </span>
            <strong>Connect your first account</strong>
            <p>
              Link your bank and credit cards (read-only), or import a statement file. Your dashboard fills in as soon
              as transactions arrive.
            </p>
            <button type="button" className="btn btn-primary btn-lg" onClick={() => go('accounts')}>
              Add a bank or card account
            </button>
          </div>
        </div>
      </div>
    );
  }

  const monthName = firstWord(dash.month_label);
  const review = dash.review_count;
  const summary = homeSummary(dash, monthName);
  const showClose = !combined && status !== null;

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h1>{greeting()}</h1>
          <p className="home-sub">
            <bdi>{who}</bdi>
            {' · '}
            {review === 0 ? <span className="good">Books up to date</span> : txnCount(review) + ' to review'}
            {check && ' · '}
            {check &&
              (check.ok ? (
                <span
                  className="checked"
                  title={
                    'Orvo re-added every number: ' +
                    Number(check.entries).toLocaleString('en-US') +
                    ' entries, all balanced and matching your bank transactions and invoices.'
                  }
                >
                  <Icon name="check" size={14} stroke={2.6} />
                  {'Books checked ' + relativeTime(check.checked_at)}
                </span>
              ) : (
                <span className="checked bad">
                  <Icon name="alert" size={14} />
                  Problems found
                </span>
              ))}
          </p>
        </div>
      </div>

      {check && !check.ok && (
        <div className="banner bad" role="alert">
          <Icon name="alert" />
          <div>
            <strong>
              {'Orvo found ' +
                (check.problems.length === 1 ? 'a problem' : check.problems.length + ' problems') +
                ' in these books.'}
            </strong>
            {
              ' Your other numbers are safe, and any change that would add a problem is refused. Please send these lines to support:'
            }
            <ul>
              {check.problems.map((p, i) => (
                <li key={i}>{p}</li>
              ))}
            </ul>
          </div>
        </div>
      )}

      {check && check.warnings.length > 0 && (
        <div className="banner warn">
          <Icon name="alert" />
          <div>
            <strong>Your bank and your books don't agree.</strong>
            <ul>
              {check.warnings.map((w, i) => (
                <li key={i}>{w.message}</li>
              ))}
            </ul>
            <button type="button" className="link-btn" onClick={() => go('transactions')}>
              Look through transactions
            </button>
          </div>
        </div>
      )}

      <p className="answer">{summary}</p>

      <MonthFigures dash={dash} />

      <section className="kpis" aria-label="Where you stand today">
        <div className="kpi">
          <span className="k-label">Cash in the bank</span>
          <span className="k-value">{money(dash.cash)}</span>
          <span className="k-sub">
            {dash.cards_owed > 0 ? (
              <>
                <span className="fig">{money(dash.cards_owed)}</span>
                {' owed on cards'}
              </>
            ) : (
              'Checking + savings'
            )}
          </span>
        </div>
        <div className="kpi">
          <span className="k-label">Customers owe you</span>
          <span className="k-value">{money(dash.owed_to_you)}</span>
          <span className="k-sub">
            {combined ? (
              'Unpaid invoices'
            ) : (
              <button type="button" className="link-btn" onClick={() => go('invoices')}>
                {dash.owed_to_you > 0 ? 'See unpaid invoices' : 'Create an invoice'}
              </button>
            )}
          </span>
        </div>
        <div className={'kpi' + (review !== 0 ? ' attention' : '')}>
          <span className="k-label">Needs a look</span>
          <span className="k-value">{review}</span>
          <span className="k-sub">
            {review !== 0 ? (
              <button type="button" className="link-btn" disabled={combined} onClick={() => go('transactions')}>
                Review now
              </button>
            ) : (
              'All caught up'
            )}
          </span>
        </div>
      </section>

      {dash.uncategorized_count > 0 && (
        <div className="banner warn">
          <Icon name="alert" />
          <span>
            <strong>
              {dash.uncategorized_count +
                ' transaction' +
                (dash.uncategorized_count === 1 ? ' doesn’t' : 's don’t') +
                ' have a category yet,'}
            </strong>
            {' so your profit may be off. '}
            <button type="button" className="link-btn" onClick={sortThem}>
              Sort them now
            </button>
          </span>
        </div>
      )}

      <div className="grid-2">
        <section className="card" aria-label="Needs a look">
          <div className="card-head">
            <h2>Needs a look</h2>
            <span className="meta">{review !== 0 ? 'About ' + reviewMinutes(review) + ' min' : 'All clear'}</span>
          </div>
          <ul className="todo">
            {review > 0 ? (
              <li>
                <span className="ico warn">
                  <Icon name="check" />
                </span>
                <span className="txt">
                  <b>{txnCount(review) + ' to confirm'}</b>
                  <span>Categories are already suggested. Just say yes.</span>
                </span>
                <button
                  type="button"
                  className="btn btn-primary"
                  style={{ marginLeft: 'auto' }}
                  disabled={combined}
                  onClick={() => go('transactions')}
                >
                  Review
                </button>
              </li>
            ) : (
              <li>
                <span className="ico good">
                  <Icon name="check" />
                </span>
                <span className="txt">
                  <b>Everything is categorized</b>
                  <span>New transactions show up here when they need you.</span>
                </span>
              </li>
            )}
            {!combined && !dash.accounts.some((a) => a.linked) && (
              <li>
                <span className="ico info">
                  <Icon name="sync" />
                </span>
                <span className="txt">
                  <b>Turn on automatic bank sync</b>
                  <span>Stop importing files. Transactions arrive daily, read-only.</span>
                </span>
                <button type="button" className="btn" style={{ marginLeft: 'auto' }} onClick={() => go('accounts')}>
                  Set up
                </button>
              </li>
            )}
            <li>
              <span className="ico info">
                <Icon name="reports" />
              </span>
              <span className="txt">
                <b>{monthName + ' profit & loss'}</b>
                <span>Always up to date. Open it, print it or export it.</span>
              </span>
              <button
                type="button"
                className="btn"
                style={{ marginLeft: 'auto' }}
                disabled={combined}
                onClick={() => go('reports')}
              >
                Open
              </button>
            </li>
          </ul>
        </section>
        <RevenueChart series={dash.series} />
      </div>

      <div className="grid-2">
        <TopExpenses items={dash.top_expenses} monthName={monthName} />
        <section className="card" aria-label="Accounts">
          <div className="card-head">
            <h2>Accounts</h2>
            {!combined && (
              <button type="button" className="btn" onClick={() => go('accounts')}>
                Manage
              </button>
            )}
          </div>
          <DataTable>
            {dash.accounts.map((a, i) => {
              const under = [a.company, a.institution].filter((x): x is string => !!x);
              return (
                <tr key={(a.company ?? '') + ':' + a.id + ':' + i}>
                  <td>
                    <strong>
                      <bdi>{a.name}</bdi>
                    </strong>
                    {a.last4 ? ' ••' + a.last4 : ''}
                    {under.length > 0 && (
                      <div className="sub">
                        {under.map((x, k) => (
                          <span key={k}>
                            {k > 0 && ' · '}
                            <bdi>{x}</bdi>
                          </span>
                        ))}
                      </div>
                    )}
                  </td>
                  <td className="sub">{a.linked ? 'Synced' : 'Manual'}</td>
                  <td className="num strong">{money(a.balance)}</td>
                </tr>
              );
            })}
          </DataTable>
        </section>
      </div>

      {showClose ? (
        <CloseCard
          status={status}
          closing={closing}
          onClose={closeMonth}
          onReopen={reopenMonth}
          onReview={() => go('transactions')}
        />
      ) : (
        <section className="months" aria-label="Monthly books status">
          {dash.months.map((m, i) => {
            const state = m.txns === 0 ? 'No activity' : m.review === 0 ? 'Up to date ✓' : m.review + ' to review';
            const cls = m.txns !== 0 && m.review === 0 ? ' done' : m.txns !== 0 ? ' open' : '';
            return (
              <div className={'month' + cls} key={i}>
                <div className="m-name">{m.label}</div>
                <div className="m-state">{state}</div>
              </div>
            );
          })}
        </section>
      )}
    </div>
  );
}

function MonthFigures({ dash }: { dash: Dashboard }) {
  const revChange = pctChange(dash.revenue, dash.prev_revenue);
  const spendChange = pctChange(dash.expenses, dash.prev_expenses);
  const margin = dash.revenue > 0 ? Math.round((dash.net / dash.revenue) * 100) : null;
  const gross = dash.revenue > 0 ? Math.round((dash.gross_profit / dash.revenue) * 100) : null;
  return (
    <section className="kpis five" aria-label={dash.month_label + ': did I make money?'}>
      <div className="kpi">
        <span className="k-label">Money in</span>
        <span className="k-value">{money(dash.revenue)}</span>
        <span className="k-sub">
          {revChange !== null ? (
            <>
              <span className={dash.revenue >= dash.prev_revenue ? 'up' : 'down'}>{revChange}</span>
              {' vs. this point last month'}
            </>
          ) : (
            'So far this month'
          )}
        </span>
      </div>
      <div className="kpi">
        <span className="k-label">Cost to deliver</span>
        <span className="k-value">{money(dash.cost_to_deliver)}</span>
        <span className="k-sub">What it cost to provide what you sold</span>
      </div>
      <div className="kpi">
        <span className="k-label">Gross profit</span>
        <span className="k-value">{money(dash.gross_profit)}</span>
        <span className="k-sub">{gross !== null ? gross + '% gross margin' : 'Money in minus cost to deliver'}</span>
      </div>
      <div className="kpi">
        <span className="k-label">Running the business</span>
        <span className="k-value">{money(dash.running)}</span>
        <span className="k-sub">
          {spendChange !== null ? (
            <>
              <span className="fig">{spendChange}</span>
              {' total spend vs. this point last month'}
            </>
          ) : (
            'Rent, software, insurance…'
          )}
        </span>
      </div>
      <div className={'kpi highlight' + (dash.net < 0 ? ' neg' : '')}>
        <span className="k-label">Profit</span>
        <span className="k-value">{money(dash.net)}</span>
        <span className="k-sub">{margin !== null ? margin + '% net margin' : 'What’s left over'}</span>
      </div>
    </section>
  );
}

/** Bar heights in pixels of the 160 px chart. */
export function barHeight(amount: number, scale: number): number {
  return Math.max(0, (amount / scale) * 160);
}

function RevenueChart({ series }: { series: Dashboard['series'] }) {
  const scale = Math.max(1, ...series.flatMap((p) => [p.revenue, p.expenses]));
  const whole = (c: number) => money(c, { noCents: true });
  const name =
    'Last six months: ' +
    series.map((p) => p.label + ' revenue ' + whole(p.revenue) + ', expenses ' + whole(p.expenses)).join('; ');
  return (
    <section className="card" aria-label="Revenue vs. expenses">
      <div className="card-head">
        <h2>Revenue vs. expenses</h2>
        <span className="legend">
          <span>
            <i style={{ background: 'var(--brand)' }} />
            Revenue
          </span>
          <span>
            <i style={{ background: '#B8C2CC' }} />
            Expenses
          </span>
        </span>
      </div>
      <div className="card-body">
        <div className="chart" role="img" aria-label={name}>
          {series.map((p, i) => (
            <div
              className="col"
              key={i}
              title={p.label + ': revenue ' + money(p.revenue) + ', expenses ' + money(p.expenses)}
            >
              <div className="bar rev" style={{ height: barHeight(p.revenue, scale) + 'px' }} />
              <div className="bar exp" style={{ height: barHeight(p.expenses, scale) + 'px' }} />
            </div>
          ))}
        </div>
        <div className="chart-labels" aria-hidden="true">
          {series.map((p, i) => (
            <span key={i}>{p.label}</span>
          ))}
        </div>
      </div>
    </section>
  );
}

function TopExpenses({ items, monthName }: { items: Dashboard['top_expenses']; monthName: string }) {
  const scale = Math.max(1, ...items.map((e) => e.amount));
  return (
    <section className="card" aria-label={'Where the money went · ' + monthName}>
      <div className="card-head">
        <h2>{'Where the money went · ' + monthName}</h2>
      </div>
      <div className="card-body">
        {items.length === 0 ? (
          <p className="note">No expenses yet this month.</p>
        ) : (
          items.map((e, i) => (
            <div className="top-expense" key={i}>
              <div className="line">
                <bdi>{e.name}</bdi>
                <strong>{money(e.amount)}</strong>
              </div>
              <div className="hbar">
                <div style={{ width: Math.max(0, (e.amount / scale) * 100) + '%' }} />
              </div>
            </div>
          ))
        )}
      </div>
    </section>
  );
}

function CloseCard({
  status,
  closing,
  onClose,
  onReopen,
  onReview,
}: {
  status: CloseStatus;
  closing: boolean;
  onClose: (label: string, month: string) => void;
  onReopen: (label: string, month: string) => void;
  onReview: () => void;
}) {
  const next = status.months.find((m) => m.month === status.next_to_close);
  const last = status.months[status.months.length - 1];
  let message;
  if (next && next.state === 'needs_review') {
    message = (
      <span>
        <strong>{next.label}</strong>
        {' is ready to close once you confirm ' + txnCount(next.review) + '. '}
        <button type="button" className="link-btn" onClick={onReview}>
          Review them
        </button>
      </span>
    );
  } else if (next) {
    message = (
      <>
        <span>
          <strong>{next.label}</strong>
          {' is done: every transaction is confirmed. Closing it locks those numbers so nothing changes by accident.'}
        </span>
        <button
          type="button"
          className="btn btn-primary"
          disabled={closing}
          onClick={() => onClose(next.label, next.month)}
        >
          {closing ? 'Closing…' : 'Close ' + firstWord(next.label)}
        </button>
      </>
    );
  } else {
    message = <span>{'Last month is closed. You can close ' + firstWord(last?.label ?? '') + ' on the 1st.'}</span>;
  }
  return (
    <section className="card close-card" aria-label="Close the month">
      <div className="card-head">
        <h2>Close the month</h2>
        {status.streak > 0 && (
          <span className="streak">
            <Icon name="check" size={14} stroke={2.4} />
            {status.streak + (status.streak === 1 ? ' month' : ' months') + ' closed in a row'}
          </span>
        )}
      </div>
      <div className="close-msg">{message}</div>
      <div className="months" role="group" aria-label="Monthly books status">
        {status.months.slice(-6).map((m) => (
          <MonthTile key={m.month} m={m} closing={closing} onClose={onClose} onReopen={onReopen} />
        ))}
      </div>
    </section>
  );
}

function MonthTile({
  m,
  closing,
  onClose,
  onReopen,
}: {
  m: MonthState;
  closing: boolean;
  onClose: (label: string, month: string) => void;
  onReopen: (label: string, month: string) => void;
}) {
  let state: ReactNode;
  let cls = '';
  if (m.state === 'closed') {
    cls = ' done';
    state = (
      <>
        <div className="m-state">Closed ✓</div>
        <button type="button" className="link-btn small" onClick={() => onReopen(m.label, m.month)}>
          Reopen
        </button>
      </>
    );
  } else if (m.state === 'in_progress') {
    state = <div className="m-state">{m.review !== 0 ? m.review + ' to review' : 'In progress'}</div>;
  } else if (m.state === 'needs_review') {
    cls = ' open';
    state = <div className="m-state">{m.review + ' to review'}</div>;
  } else if (m.txns !== 0) {
    state = (
      <>
        <div className="m-state">Ready to close</div>
        <button
          type="button"
          className="link-btn small"
          disabled={closing}
          onClick={() => onClose(m.label, m.month)}
        >
          Close
        </button>
      </>
    );
  } else {
    state = <div className="m-state">No activity</div>;
  }
  return (
    <div className={'month' + cls}>
      <div className="m-name">{firstWord(m.label)}</div>
      {state}
    </div>
  );
}
