import { useEffect, useId, useState } from 'react';
import { callApi, errorText, isLinux, machineWord } from '../api';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { enterSubmits } from '../widgets/keys';
import { Modal } from '../widgets/Modal';
import { useToast } from '../widgets/Toast';
import type { Settings } from './invoiceTypes';
import { AssistantKeyCard, BackupsCard, OnlinePaymentsCard } from './SettingsCards';
import { usePackageYears } from './packageYears';
import { shortPath } from './shared';

const MONTH_NAMES = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

/** "YYYY-MM-DD" of a real calendar day in the years 1900 to 2200. */
export function isValidYmd(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (y < 1900 || y > 2200 || mo < 1 || mo > 12 || d < 1) return false;
  return d <= new Date(y, mo, 0).getDate();
}

/** Digits only: what a count of days or a document number may be typed as. */
export function isWholeNumber(text: string): boolean {
  return /^\d+$/.test(text);
}

const NOT_WHOLE = {
  invoice_terms_days: 'Payment terms must be 0–365 days',
  invoice_next_number: 'The next invoice number must be a whole number',
};

type Save = (key: string, value: unknown) => Promise<boolean>;

function BooksStartField({ saved, save }: { saved: string; save: Save }) {
  const [text, setText] = useState(saved);
  return (
    <label>
      Books start on
      <input
        className="field"
        type="date"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
        }}
        onBlur={() => {
          if (text === saved) return;
          if (isValidYmd(text)) save('books_start', text);
          else setText(saved);
        }}
      />
    </label>
  );
}

function InvoiceSettingsCard({ s, company, save }: { s: Settings; company: string; save: Save }) {
  const [f, setF] = useState(() => ({
    business_name: s.business_name,
    business_email: s.business_email,
    business_address: s.business_address,
    business_phone: s.business_phone,
    invoice_note: s.invoice_note,
    invoice_terms_days: String(s.invoice_terms_days),
    invoice_next_number: String(s.invoice_next_number),
  }));
  type TextKey = 'business_name' | 'business_email' | 'business_address' | 'business_phone' | 'invoice_note';
  type NumKey = 'invoice_terms_days' | 'invoice_next_number';
  const text = (k: TextKey) => ({
    value: f[k],
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => setF({ ...f, [k]: e.target.value }),
    onBlur: () => {
      if (f[k] !== s[k]) save(k, f[k]);
    },
  });
  // A slip such as "3o" is refused with its sentence, never saved as what is left of it.
  const [wrong, setWrong] = useState<Partial<Record<NumKey, string>>>({});
  const number = (k: NumKey) => ({
    inputMode: 'numeric' as const,
    value: f[k],
    'aria-invalid': wrong[k] ? true : undefined,
    onChange: (e: React.ChangeEvent<HTMLInputElement>) => setF({ ...f, [k]: e.target.value }),
    onBlur: () => {
      const typed = f[k].trim();
      const refusal = typed === '' || isWholeNumber(typed) ? '' : NOT_WHOLE[k];
      setWrong((w) => ({ ...w, [k]: refusal }));
      if (typed !== '' && !refusal && Number(typed) !== s[k]) save(k, Number(typed));
    },
  });
  return (
    <div className="card">
      <div className="card-head">
        <h2>Invoices</h2>
        <span className="meta">Shown at the top of every invoice</span>
      </div>
      <div className="card-body form" onKeyDown={enterSubmits(() => (document.activeElement as HTMLElement | null)?.blur())}>
        <div className="row">
          <label>
            Business name on invoices
            <input className="field" placeholder={company} {...text('business_name')} />
          </label>
          <label>
            Email
            <input className="field" type="email" {...text('business_email')} />
          </label>
        </div>
        <div className="row">
          <label>
            Address
            <textarea className="field" style={{ minHeight: 60 }} {...text('business_address')} />
          </label>
          <label>
            Phone
            <input className="field" {...text('business_phone')} />
          </label>
        </div>
        <label>
          <span>
            How to pay you{' '}
            <span className="hint">
              printed at the bottom, e.g. "Pay by ACH to account ending 4821, or check to the address above"
            </span>
          </span>
          <textarea className="field" style={{ minHeight: 60 }} {...text('invoice_note')} />
        </label>
        <div className="row">
          <label>
            Payment due after (days)
            <input className="field" {...number('invoice_terms_days')} />
          </label>
          <label>
            Next invoice number
            <input className="field" {...number('invoice_next_number')} />
          </label>
        </div>
        {(['invoice_terms_days', 'invoice_next_number'] as const).map(
          (k) =>
            wrong[k] && (
              <p key={k} className="error" role="alert">
                {wrong[k]}
              </p>
            ),
        )}
      </div>
    </div>
  );
}

interface CheckReport {
  ok: boolean;
  problems: string[];
  warnings: { account_id?: number; message: string }[];
  entries?: number;
  compared?: number;
}

function BooksCheckCard({ company }: { company: string }) {
  const [report, setReport] = useState<CheckReport | null>(null);
  const [busy, setBusy] = useState(false);
  const run = () => {
    setBusy(true);
    callApi<CheckReport>('check.run', { company })
      .then(setReport)
      .catch((e) => setReport({ ok: false, problems: [errorText(e)], warnings: [] }))
      .finally(() => setBusy(false));
  };
  const warnings = report?.warnings ?? [];
  const compared = report?.compared ?? 0;
  return (
    <div className="card" style={{ fontSize: 13 }}>
      <div className="card-head">
        <h2>Double-check my books</h2>
        <span className="meta">Runs on every save, too</span>
      </div>
      <div className="card-body form">
        <p>
          Orvo re-adds every number: each entry balances, every bank transaction is in the books once for exactly its
          amount, invoices equal their lines, closed months haven't changed, and synced accounts match the balance your bank
          reports.
        </p>
        {report && report.ok && (
          <p className="checked">
            <Icon name="check" />
            <span>
              All {(report.entries ?? 0).toLocaleString('en-US')} entries check out.
              {compared > 0 &&
                warnings.length === 0 &&
                ` Bank balances match for ${compared} synced account${compared === 1 ? '' : 's'}.`}
            </span>
          </p>
        )}
        {report && !report.ok && (
          <div className="banner bad">
            <Icon name="alert" />
            <div>
              <strong>Problems found</strong>
              <ul>
                {report.problems.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </div>
          </div>
        )}
        {warnings.length > 0 && (
          <div className="banner warn">
            <Icon name="alert" />
            <ul>
              {warnings.map((w, i) => (
                <li key={i}>{w.message}</li>
              ))}
            </ul>
          </div>
        )}
        <hr />
        <div>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={run}>
            <Icon name="shield" />
            {busy ? 'Checking…' : 'Check my books now'}
          </button>
        </div>
      </div>
    </div>
  );
}

function AccountantPackageCard({ company }: { company: string }) {
  const toast = useToast();
  const { years, year, setYear } = usePackageYears(company);
  const [busy, setBusy] = useState(false);
  const create = () => {
    if (year === null) return;
    setBusy(true);
    callApi<{ path: string }>('export.package', { company, year })
      .then((r) => toast('Saved to ' + shortPath(r.path)))
      .catch((e) => toast(errorText(e)))
      .finally(() => setBusy(false));
  };
  return (
    <div className="card">
      <div className="card-head">
        <h2>Accountant package</h2>
      </div>
      <div className="card-body form">
        <p className="note">
          One click: profit &amp; loss, balance sheet, expenses by category and a 1099 contractor list, ready to hand off.
          Saved to your Downloads folder.
        </p>
        <div className="actions" style={{ alignItems: 'center' }}>
          <select
            className="field"
            aria-label="Year"
            value={year ?? ''}
            disabled={!years || years.length === 0}
            onChange={(e) => setYear(Number(e.target.value))}
          >
            {(years ?? []).map((y) => (
              <option key={y} value={y}>
                {y}
              </option>
            ))}
          </select>
          <button type="button" className="btn btn-primary" disabled={busy || year === null} onClick={create}>
            <Icon name="download" />
            {busy ? 'Creating…' : 'Create package'}
          </button>
        </div>
      </div>
    </div>
  );
}

function DeleteCompanyDialog({
  company,
  name,
  onClose,
  onDeleted,
}: {
  company: string;
  name: string;
  onClose: () => void;
  onDeleted: () => void;
}) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = () => {
    setBusy(true);
    setError(null);
    callApi('companies.delete', { company, confirm_name: typed })
      .then(onDeleted)
      .catch((e) => {
        setError(errorText(e));
        setBusy(false);
      });
  };
  return (
    <Modal
      title={'Delete ' + name + '?'}
      onClose={onClose}
      onEnter={() => {
        if (!busy && typed === name) remove();
      }}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" disabled={busy || typed !== name} onClick={remove}>
            Delete forever
          </button>
        </>
      }
    >
      <p>
        This permanently deletes every transaction, category and report for <strong>{name}</strong> from this {machineWord}.
      </p>
      <div className="form">
        <label>
          Type the company name to confirm
          <input className="field" autoFocus value={typed} onChange={(e) => setTyped(e.target.value)} />
        </label>
      </div>
      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}

// Laid out like the form's labels; a label around buttons would pass clicks on.
const FIELD_GROUP: React.CSSProperties = {
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'flex-start',
  gap: 5,
  color: 'var(--ink-2)',
  fontSize: 13,
  fontWeight: 500,
};

const PROMISES: [string, string][] = [
  ['No ads or upsells. Ever.', 'No loan offers or payroll pitches when you open your books.'],
  ['Your books are yours', `Stored on your ${machineWord}. Export everything any time, in files any accountant can open.`],
  ['Still readable if you stop paying', `Your files stay on your ${machineWord}. We never delete or lock them.`],
  ['No per-company fees', 'Run several businesses under one plan.'],
  ['We never touch your money', 'Bank access is read-only. Customer payments go to your own Stripe account.'],
  ['Screens that stay put', 'No surprise redesigns. Simple stays simple.'],
];

/**
 * Another screen's link names a card (the `card` parameter): once the card
 * has a field, it is brought into view and its first field takes the focus.
 * A card that reads its state first (the assistant key) gets its field later.
 */
function useCardInView(card: unknown, ready: boolean) {
  useEffect(() => {
    if (!ready || typeof card !== 'string' || !/^[a-z]+$/.test(card)) return;
    const started = Date.now();
    let timer = 0;
    const look = () => {
      const named = document.querySelector<HTMLElement>(`[data-card="${card}"]`);
      const box = named?.matches('.card') ? named : named?.querySelector<HTMLElement>('.card');
      const field = box?.querySelector<HTMLElement>(
        '.card-body :is(input, select, textarea, button):not([disabled]):not([type=hidden])',
      );
      if (box && field) {
        box.scrollIntoView?.({ block: 'start' });
        field.focus({ preventScroll: true });
      } else if (Date.now() - started < 10000) {
        timer = window.setTimeout(look, 50);
      }
    };
    look();
    return () => window.clearTimeout(timer);
  }, [card, ready]);
}

/** The current company's settings, the service cards, exports and deletion. */
export function SettingsScreen({ company, bump, onCompaniesChanged, params }: ScreenProps) {
  const toast = useToast();
  const nameLabel = useId();
  const cid = company.id;
  const [s, setS] = useState<Settings | null>(null);
  const [name, setName] = useState(company.name);
  const [deleting, setDeleting] = useState(false);

  useEffect(() => {
    callApi<Settings>('settings.get', { company: cid })
      .then(setS)
      .catch((e) => toast(errorText(e)));
  }, [cid, toast]);

  const save: Save = async (key, value) => {
    try {
      await callApi('settings.set', { company: cid, [key]: value });
      setS((cur) => (cur ? { ...cur, [key]: value } : cur));
      toast('Saved.');
      bump();
      return true;
    } catch (e) {
      toast(errorText(e));
      return false;
    }
  };

  const canRename = name.trim() !== '' && name !== company.name;
  const rename = () => {
    callApi('companies.rename', { company: cid, name })
      .then(() => {
        toast('Renamed.');
        onCompaniesChanged?.();
      })
      .catch((e) => toast(errorText(e)));
  };

  const exportAll = () => {
    callApi<{ path: string }>('export.all', { company: cid })
      .then((r) => toast('Everything saved to ' + shortPath(r.path)))
      .catch((e) => toast(errorText(e)));
  };

  useCardInView(params?.card, s !== null);

  if (!s) return <Loading />;

  return (
    <div className="page" style={{ maxWidth: 760 }}>
      <div className="page-head">
        <div>
          <h1>Settings</h1>
          <p>{company.name}</p>
        </div>
      </div>

      <div className="card">
        <div className="card-head">
          <h2>Company</h2>
        </div>
        <div className="card-body form">
          <label>
            <span id={nameLabel}>Company name</span>
            <div className="pay-link">
              <input
                className="field"
                aria-labelledby={nameLabel}
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={enterSubmits(() => {
                  if (canRename) rename();
                })}
              />
              <button type="button" className="btn" disabled={!canRename} onClick={rename}
              >
                Save
              </button>
            </div>
          </label>
          <div className="row">
            <BooksStartField key={s.books_start} saved={s.books_start} save={save} />
            <label>
              Fiscal year starts in
              <select
                className="field"
                value={s.fiscal_year_start_month}
                onChange={(e) => save('fiscal_year_start_month', Number(e.target.value))}
              >
                {MONTH_NAMES.map((m, i) => (
                  <option key={m} value={i + 1}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
          </div>
        </div>
      </div>

      <InvoiceSettingsCard s={s} company={company.name} save={save} />

      <div data-card="payments" style={{ display: 'contents' }}>
        <OnlinePaymentsCard
          company={cid}
          s={s}
          onChange={(c) => {
            setS((cur) => (cur ? { ...cur, ...c } : cur));
            bump();
          }}
        />
      </div>

      <div className="card" data-card="basis">
        <div className="card-head">
          <h2>Bookkeeping</h2>
        </div>
        <div className="card-body form">
          <div style={FIELD_GROUP}>
            <span>Report basis</span>
            <div className="segmented" role="group" aria-label="Report basis">
              <button type="button" aria-pressed={s.basis === 'cash'} onClick={() => s.basis !== 'cash' && save('basis', 'cash')}>
                Cash
              </button>
              <button
                type="button"
                aria-pressed={s.basis === 'accrual'}
                onClick={() => s.basis !== 'accrual' && save('basis', 'accrual')}
              >
                Accrual
              </button>
            </div>
            <span className="hint">
              Cash (recommended) counts money when it hits your bank. Accrual counts it when you invoice. Most small
              businesses use cash; ask your accountant if you're not sure.
            </span>
          </div>
          <label className="check">
            <input
              type="checkbox"
              checked={s.auto_confirm}
              onChange={(e) => save('auto_confirm', e.target.checked)}
            />
            File transactions automatically when we're sure (your rules, and payees you've filed the same way at least
            twice)
          </label>
        </div>
      </div>

      <div className="card">
        <div className="card-head">
          <h2>Our promises to you</h2>
        </div>
        <div className="card-body form">
          <div className="promises">
            {PROMISES.map(([title, text]) => (
              <div className="promise" key={title}>
                <Icon name="check" />
                <div>
                  <strong>{title}</strong>
                  <span>{text}</span>
                </div>
              </div>
            ))}
          </div>
          <hr />
          <p className="note">Every transaction, the general ledger and all reports as CSV files in your Downloads folder.</p>
          <div>
            <button type="button" className="btn btn-primary" onClick={exportAll}>
              <Icon name="download" />
              Export all my books
            </button>
          </div>
        </div>
      </div>

      <BooksCheckCard company={cid} />
      <AccountantPackageCard company={cid} />
      <div data-card="assistant" style={{ display: 'contents' }}>
        <AssistantKeyCard />
      </div>
      <BackupsCard />

      <div className="card" style={{ fontSize: 13 }}>
        <div className="card-head">
          <h2>Privacy &amp; storage</h2>
        </div>
        <div className="card-body form">
          <p>
            Your books are stored only on this {machineWord}, encrypted with a key kept in{' '}
            {isLinux ? 'your system keyring' : 'your macOS Keychain'}.
          </p>
          <p className="note">
            Location: <code>{s.data_dir}</code>
          </p>
          <p className="note">
            Bank sync: {s.bank_sync ? 'connected (read-only, via SimpleFIN)' : 'not connected'}.
          </p>
        </div>
      </div>

      <div className="card" style={{ borderColor: '#f3d3d0' }}>
        <div className="card-head">
          <h2>Delete this company</h2>
        </div>
        <div className="card-body form">
          <p className="note">
            Permanently removes <bdi>{company.name}</bdi>'s books from this {machineWord}. This can't be undone.
          </p>
          <div>
            <button type="button" className="btn btn-danger" onClick={() => setDeleting(true)}>
              Delete company…
            </button>
          </div>
        </div>
      </div>

      {deleting && (
        <DeleteCompanyDialog
          company={cid}
          name={company.name}
          onClose={() => setDeleting(false)}
          onDeleted={() => {
            setDeleting(false);
            toast('Company deleted.');
            onCompaniesChanged?.();
          }}
        />
      )}
    </div>
  );
}
