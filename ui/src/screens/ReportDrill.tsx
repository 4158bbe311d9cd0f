// The entries behind one report line: the account's journal lines over the
// report's range on its basis, so that they add up to the line's figure
// whatever reached it (bank rows, invoices and their payments, card
// payouts, manual entries, opening balances).
import { useEffect, useState } from 'react';
import { callApi, errorText } from '../api';
import { money, shortDate } from '../format';
import type { ScreenProps } from '../screenProps';
import { Loading } from '../widgets/Loading';
import { rangeWords, readReportDrill, type DetailLine } from './reportLogic';
import { DataTable, ErrorPage } from './shared';

export function ReportDrillScreen({ company, go, version, params }: ScreenProps) {
  const drill = readReportDrill(params);
  const [lines, setLines] = useState<DetailLine[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const key = JSON.stringify(drill && [drill.id, drill.from, drill.to, drill.basis]);

  useEffect(() => {
    if (!drill) return;
    let live = true;
    setError(null);
    callApi<DetailLine[]>('reports.detail', {
      company: company.id,
      account_id: drill.id,
      from: drill.from,
      to: drill.to,
      basis: drill.basis,
    })
      .then((l) => live && setLines(Array.isArray(l) ? l : []))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [company.id, key, version]);

  if (!drill) return null;
  if (error) return <ErrorPage error={error} />;
  const total = (lines ?? []).reduce((sum, l) => sum + l.amount, 0);
  // The bank rows filed to the account, where they can be refiled.
  const bankRows = { [drill.bank ? 'account_id' : 'category_id']: drill.id, from: drill.from, to: drill.to, report: drill.report };

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h1>{drill.name}</h1>
          <p>
            Everything behind this line {rangeWords(drill.from, drill.to)},{' '}
            {drill.basis === 'accrual' ? 'accrual basis' : 'cash basis'}.
          </p>
        </div>
      </div>
      <div className="banner drill">
        <span>
          {lines === null ? 'Loading…' : lines.length === 1 ? '1 entry' : lines.length + ' entries'} adding up to{' '}
          <strong>{money(total)}</strong>.
        </span>
        <span className="actions">
          <button type="button" className="link-btn" onClick={() => go('reports', { report: drill.report })}>
            ← Back to the report
          </button>
          <button type="button" className="link-btn" onClick={() => go('transactions', bankRows)}>
            Show the bank rows to refile them
          </button>
        </span>
      </div>
      {lines === null ? (
        <Loading />
      ) : (
        <div className="card">
          <DataTable heads={['Date', 'Description', 'Bank account', { label: 'Amount', className: 'num' }]}>
            {lines.length === 0 && (
              <tr>
                <td colSpan={4} className="sub">
                  Nothing in this period.
                </td>
              </tr>
            )}
            {lines.map((l, i) => (
              <tr key={i}>
                <td>{shortDate(l.date)}</td>
                <td>{l.description}</td>
                <td className="sub">{l.bank ?? '—'}</td>
                <td className="num">{money(l.amount)}</td>
              </tr>
            ))}
            <tr className="total">
              <td colSpan={3} className="strong">
                Total
              </td>
              <td className="num strong">{money(total)}</td>
            </tr>
          </DataTable>
        </div>
      )}
    </div>
  );
}
