import { useEffect, useRef, useState } from 'react';
import { callApi, errorText } from '../api';
import { money, toYmd } from '../format';
import type { CompanyMeta } from '../screenProps';
import type { Account } from '../widgets/CategoryPicker';
import { Icon } from '../widgets/Icon';
import { Modal } from '../widgets/Modal';
import {
  addDays,
  daysBetween,
  firstBadLine,
  lineAmount,
  parseAmount,
  readQuantity,
  trimmedNumber,
  type EditLine,
} from './invoiceLogic';
import type { InvoiceDetail, QuoteDetail, Settings } from './invoiceTypes';

interface Customer {
  id: number;
  name: string;
  email: string;
  address: string;
}

export type DocKind = 'invoice' | 'quote';

function linesOf(existing: InvoiceDetail | QuoteDetail | null | undefined): EditLine[] {
  if (!existing || !Array.isArray(existing.lines) || existing.lines.length === 0) {
    return [{ description: '', quantity: '1', rate: '', category_id: null }];
  }
  return existing.lines.map((l) => ({
    description: l.description,
    quantity: trimmedNumber(l.quantity, 4),
    rate: (l.rate / 100).toFixed(2),
    category_id: l.category_id,
  }));
}

/** The dialog in which an invoice or quote is written or changed. */
export function InvoiceEditor({
  kind,
  company,
  existing,
  onClose,
  onSaved,
}: {
  kind: DocKind;
  company: CompanyMeta;
  existing?: InvoiceDetail | QuoteDetail | null;
  onClose: () => void;
  onSaved: (id: number) => void;
}) {
  const [today] = useState(() => toYmd(new Date()));
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [customers, setCustomers] = useState<Customer[]>([]);
  const [terms, setTerms] = useState(30);
  const [nextNumber, setNextNumber] = useState<number | null>(null);
  const [customer, setCustomer] = useState(existing?.customer ?? '');
  const [email, setEmail] = useState(existing?.email ?? '');
  const [address, setAddress] = useState(existing?.address ?? '');
  const [memo, setMemo] = useState(existing?.memo ?? '');
  const [issue, setIssue] = useState(existing?.issue_date ?? today);
  const [due, setDue] = useState(() => {
    if (!existing) return addDays(today, 30);
    return kind === 'invoice' ? (existing as InvoiceDetail).due_date : (existing as QuoteDetail).expires_date;
  });
  const [touched, setTouched] = useState(!!existing);
  const [lines, setLines] = useState<EditLine[]>(() => linesOf(existing));
  const [error, setErrorText] = useState<string | null>(null);
  // A refusal is shown where the user looks: the error line under the form is
  // scrolled into view and takes the focus, each time a save is refused.
  const errorLine = useRef<HTMLParagraphElement>(null);
  const [refusals, setRefusals] = useState(0);
  const setError = (text: string | null) => {
    setErrorText(text);
    if (text !== null) setRefusals((n) => n + 1);
  };
  useEffect(() => {
    const line = errorLine.current;
    if (refusals === 0 || !line) return;
    line.scrollIntoView?.({ block: 'nearest' });
    line.focus({ preventScroll: true });
  }, [refusals]);
  const [saving, setSaving] = useState(false);
  // Anything typed or chosen: Escape and a backdrop press then keep the editor open.
  const [edited, setEdited] = useState(false);
  // The loaded defaults must not overwrite a due date changed in the meantime.
  const touchedRef = useRef(touched);
  touchedRef.current = touched;
  const cid = company.id;
  const word = kind === 'invoice' ? 'invoice' : 'quote';

  useEffect(() => {
    callApi<Account[]>('accounts.list', { company: cid })
      .then((a) => setAccounts(Array.isArray(a) ? a : []))
      .catch(() => {});
    callApi<Customer[]>('customers.list', { company: cid })
      .then((c) => setCustomers(Array.isArray(c) ? c : []))
      .catch(() => {});
    if (kind === 'quote') {
      callApi<{ expires_date: string; next_number: number }>('quotes.defaults', { company: cid })
        .then((d) => {
          setTerms(Math.max(1, daysBetween(today, d.expires_date)));
          setNextNumber(d.next_number);
          if (!existing) setDue((cur) => (touchedRef.current ? cur : d.expires_date));
        })
        .catch(() => {});
    } else {
      callApi<Settings>('settings.get', { company: cid })
        .then((s) => {
          setTerms(s.invoice_terms_days);
          setNextNumber(s.invoice_next_number);
          if (!existing) setDue((cur) => (touchedRef.current ? cur : addDays(today, s.invoice_terms_days)));
        })
        .catch(() => {});
    }
    // Loaded once per opening.
  }, []);

  const income = accounts.filter((a) => a.type === 'income' && !a.archived && a.subtype !== 'uncat');
  const defaultCategory = (income.find((a) => a.subtype === 'sales') ?? income[0])?.id ?? null;

  useEffect(() => {
    if (defaultCategory === null) return;
    setLines((ls) =>
      ls.some((l) => l.category_id === null)
        ? ls.map((l) => (l.category_id === null ? { ...l, category_id: defaultCategory } : l))
        : ls,
    );
  }, [defaultCategory]);

  const total = lines.reduce((s, l) => s + lineAmount(l.quantity, l.rate), 0);

  const setLine = (i: number, patch: Partial<EditLine>) => {
    setError(null);
    setLines((ls) => ls.map((l, j) => (j === i ? { ...l, ...patch } : l)));
  };

  const changeCustomer = (name: string) => {
    setError(null);
    setCustomer(name);
    if (existing) return;
    const key = name.trim().toLowerCase();
    const match = customers.find((c) => c.name.toLowerCase() === key);
    if (match) {
      setEmail(match.email ?? '');
      setAddress(match.address ?? '');
    }
  };

  const changeIssue = (v: string) => {
    setIssue(v);
    if (!touched && v !== '') setDue(addDays(v, terms));
  };

  const save = async () => {
    setError(null);
    const bad = firstBadLine(lines);
    if (bad > 0) {
      setError('Line ' + bad + ': enter a quantity and a rate, like 1 and 250.00');
      return;
    }
    const doc: Record<string, unknown> = {
      customer,
      email,
      address,
      issue_date: issue,
      memo,
      lines: lines.map((l) => ({
        description: l.description,
        quantity: readQuantity(l.quantity),
        rate: parseAmount(l.rate),
        category_id: l.category_id,
      })),
    };
    doc[kind === 'invoice' ? 'due_date' : 'expires_date'] = due;
    const args: Record<string, unknown> = { company: cid, [kind]: doc };
    if (existing) args.id = existing.id;
    setSaving(true);
    try {
      const r = await callApi<{ id: number }>(kind === 'invoice' ? 'invoices.save' : 'quotes.save', args);
      setSaving(false);
      onSaved(r.id);
    } catch (e) {
      setSaving(false);
      setError(errorText(e));
    }
  };

  const close = () => {
    if (!saving) onClose();
  };

  const title = existing
    ? 'Edit ' + word + ' #' + existing.number
    : 'New ' + word + (nextNumber !== null ? ' #' + nextNumber : '');

  const footer = (
    <>
      <span style={{ marginRight: 'auto' }}>
        Total <strong style={{ color: 'var(--ink)', fontSize: 16 }}>{money(total)}</strong>
      </span>
      <button type="button" className="btn" onClick={close}>
        Cancel
      </button>
      <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
        {saving ? 'Saving…' : existing ? 'Save changes' : 'Create ' + word}
      </button>
    </>
  );

  return (
    <Modal
      title={title}
      onClose={close}
      footer={footer}
      wide
      dismissable={!edited && !saving}
      onEnter={() => {
        if (!saving) save();
      }}
    >
      <div className="form" onChange={() => setEdited(true)}>
        <div className="row">
          <label>
            Customer
            <input
              className="field"
              list="tlw-customers"
              autoFocus
              placeholder={kind === 'invoice' ? 'Who are you billing?' : 'Who is this quote for?'}
              value={customer}
              onChange={(e) => changeCustomer(e.target.value)}
            />
            <datalist id="tlw-customers">
              {customers.map((c) => (
                <option key={c.id} value={c.name} />
              ))}
            </datalist>
          </label>
          <label>
            <span>
              Email <span className="hint">optional</span>
            </span>
            <input className="field" type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
        </div>
        <label>
          <span>
            Address <span className="hint">optional, shown on the {word}</span>
          </span>
          <textarea className="field" style={{ minHeight: 60 }} value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
        <div className="row">
          <label>
            {kind === 'invoice' ? 'Invoice date' : 'Quote date'}
            <input className="field" type="date" value={issue} onChange={(e) => changeIssue(e.target.value)} />
          </label>
          <label>
            <span>
              {kind === 'invoice' ? 'Due date' : 'Valid until'} <span className="hint">{terms} days unless you change it</span>
            </span>
            <input
              className="field"
              type="date"
              value={due}
              onChange={(e) => {
                setDue(e.target.value);
                setTouched(true);
              }}
            />
          </label>
        </div>
        <div className="inv-edit-lines">
          <div className="inv-edit-head">
            <span>{kind === 'invoice' ? "What you're billing for" : "What you're quoting for"}</span>
            <span>Qty</span>
            <span>Rate</span>
            <span>Money in category</span>
            <span className="num" style={{ textAlign: 'right' }}>
              Amount
            </span>
            <span />
          </div>
          {lines.map((l, i) => (
            <div className="inv-edit-row" key={i}>
              <input
                className="field"
                aria-label={'Line ' + (i + 1) + ' description'}
                placeholder="e.g. Unit 14 rent, October"
                value={l.description}
                onChange={(e) => setLine(i, { description: e.target.value })}
              />
              <input
                className="field"
                inputMode="decimal"
                aria-label={'Line ' + (i + 1) + ' quantity'}
                value={l.quantity}
                onChange={(e) => setLine(i, { quantity: e.target.value })}
              />
              <input
                className="field"
                inputMode="decimal"
                aria-label={'Line ' + (i + 1) + ' rate'}
                placeholder="0.00"
                value={l.rate}
                onChange={(e) => setLine(i, { rate: e.target.value })}
              />
              <select
                className="field"
                aria-label={'Line ' + (i + 1) + ' category'}
                value={l.category_id ?? ''}
                onChange={(e) => setLine(i, { category_id: e.target.value === '' ? null : Number(e.target.value) })}
              >
                {l.category_id === null && <option value="" />}
                {income.map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.name}
                  </option>
                ))}
              </select>
              <span className="num" style={{ textAlign: 'right' }}>
                {money(lineAmount(l.quantity, l.rate))}
              </span>
              <button
                type="button"
                className="icon-btn"
                aria-label={'Remove line ' + (i + 1)}
                disabled={lines.length === 1}
                onClick={() => {
                  setEdited(true);
                  setLines((ls) => ls.filter((_, j) => j !== i));
                }}
              >
                <Icon name="x" />
              </button>
            </div>
          ))}
        </div>
        <div>
          <button
            type="button"
            className="btn btn-ghost"
            onClick={() => {
              setEdited(true);
              setLines((ls) => [...ls, { description: '', quantity: '1', rate: '', category_id: defaultCategory }]);
            }}
          >
            <Icon name="plus" />
            Add a line
          </button>
        </div>
        <label>
          <span>
            Note to customer <span className="hint">optional</span>
          </span>
          <textarea
            className="field"
            style={{ minHeight: 60 }}
            placeholder="Thanks for your business!"
            value={memo}
            onChange={(e) => setMemo(e.target.value)}
          />
        </label>
        {error !== null && (
          <p className="error" role="alert" tabIndex={-1} ref={errorLine}>
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}
