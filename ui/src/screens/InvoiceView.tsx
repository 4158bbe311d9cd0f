import { useCallback, useEffect, useId, useState, type ReactNode } from 'react';
import { callApi, errorText } from '../api';
import { longDate, money, shortDate } from '../format';
import type { CompanyMeta } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { Modal } from '../widgets/Modal';
import { useToast } from '../widgets/Toast';
import { trimmedNumber } from './invoiceLogic';
import type { Candidate, InvoiceDetail, LineOut, QuoteDetail, Settings } from './invoiceTypes';
import {
  DataTable,
  type Head,
  INVOICE_STATUS,
  isWaiting,
  PrintButton,
  QUOTE_STATUS,
  StatusPill,
  useNewest,
} from './shared';

/** The printable document shared by invoices and quotes. */
function DocumentPaper({
  settings,
  company,
  title,
  meta,
  party,
  lines,
  totals,
  notes,
}: {
  settings: Settings;
  company: CompanyMeta;
  title: string;
  meta: [string, string][];
  party: { label: string; customer: string; address: string; email: string };
  lines: LineOut[];
  totals: ReactNode;
  notes: ReactNode;
}) {
  const contact = [settings.business_email, settings.business_phone].filter((s) => s).join(' · ');
  return (
    <div className="card invoice-paper">
      <div className="inv-top">
        <div>
          <div className="inv-from">{settings.business_name || company.name}</div>
          {settings.business_address && <div className="inv-pre sub">{settings.business_address}</div>}
          {contact && <div className="sub">{contact}</div>}
        </div>
        <div>
          <h1 className="inv-title">{title}</h1>
          <div className="inv-meta">
            {meta.map(([k, v]) => (
              <div key={k} style={{ display: 'contents' }}>
                <span className="sub">{k}</span> <span>{v}</span>
              </div>
            ))}
          </div>
        </div>
      </div>
      <div className="inv-bill">
        <div className="group-label">{party.label}</div>
        <div className="strong">{party.customer}</div>
        {party.address && <div className="inv-pre sub">{party.address}</div>}
        {party.email && <div className="sub">{party.email}</div>}
      </div>
      <table className="data inv-lines">
        <thead>
          <tr>
            <th>Description</th>
            <th className="num hide-narrow">Qty</th>
            <th className="num hide-narrow">Rate</th>
            <th className="num">Amount</th>
          </tr>
        </thead>
        <tbody>
          {lines.map((l, i) => (
            <tr key={i}>
              <td>
                {l.description}
                <div className="sub mobile-only">
                  {trimmedNumber(l.quantity, 2)} × {money(l.rate)}
                </div>
              </td>
              <td className="num hide-narrow">{trimmedNumber(l.quantity, 2)}</td>
              <td className="num hide-narrow">{money(l.rate)}</td>
              <td className="num">{money(l.amount)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <table className="inv-totals">
        <tbody>{totals}</tbody>
      </table>
      {notes}
    </div>
  );
}

function PayLinkPanel({
  invoice,
  settings,
  busy,
  creating,
  onCreate,
  onSettings,
}: {
  invoice: InvoiceDetail;
  settings: Settings;
  busy: boolean;
  creating: boolean;
  onCreate: () => void;
  onSettings: () => void;
}) {
  const toast = useToast();
  const linkLabel = useId();
  if (!settings.stripe) {
    return (
      <div className="banner no-print">
        <Icon name="card" />
        <div style={{ flex: 1 }}>Let customers pay by card or bank transfer — connect Stripe in Settings.</div>
        <button type="button" className="btn" onClick={onSettings}>
          Open Settings
        </button>
      </div>
    );
  }
  // Only the link the invoice holds now: an edit or a void retires the old one.
  const link = invoice.pay_url;
  const copy = () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(link))
      .then(() => toast('Link copied.'))
      .catch(() => toast("Couldn't copy. Select the link and copy it instead."));
  };
  return (
    <div className="card no-print">
      <div className="card-head">
        <h2>Get paid online</h2>
        {settings.stripe_test_mode && <span className="pill warn">Stripe test mode</span>}
      </div>
      <div className="card-body form">
        {link ? (
          <>
            <label>
              <span id={linkLabel}>Pay link</span>
              <div className="pay-link">
                <input
                  className="field"
                  aria-labelledby={linkLabel}
                  readOnly
                  value={link}
                  onFocus={(e) => e.target.select()}
                />
                <button type="button" className="btn" onClick={copy}>
                  <Icon name="link" />
                  Copy link
                </button>
              </div>
            </label>
            <p className="note">
              Card, debit card or ACH bank transfer · paid straight to your Stripe account. The link prints on the invoice
              too.
            </p>
          </>
        ) : (
          <>
            <p className="sub">
              Send the customer a link so they can pay {money(invoice.balance)} by card, debit card or ACH bank transfer.
            </p>
            <div>
              <button type="button" className="btn btn-outline-brand" disabled={busy} onClick={onCreate}>
                <Icon name="link" />
                {creating ? 'Creating…' : 'Create pay link'}
              </button>
            </div>
            <p className="note">Card, debit card or ACH bank transfer · paid straight to your Stripe account.</p>
          </>
        )}
      </div>
    </div>
  );
}

const DEPOSIT_HEADS: ReadonlyArray<Head> = ['Date', 'Deposit', 'Filed as', { label: 'Amount', className: 'num' }, ''];

function MatchDepositDialog({
  company,
  invoice,
  onClose,
  onMatched,
}: {
  company: CompanyMeta;
  invoice: InvoiceDetail;
  onClose: () => void;
  onMatched: () => void;
}) {
  const toast = useToast();
  const [list, setList] = useState<Candidate[] | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    callApi<Candidate[]>('invoices.candidates', { company: company.id, id: invoice.id })
      .then((l) => setList(Array.isArray(l) ? l : []))
      .catch((e) => toast(errorText(e)));
  }, [company.id, invoice.id, toast]);
  const match = (c: Candidate) => {
    setBusy(true);
    callApi('invoices.match', { company: company.id, id: invoice.id, txn_id: c.txn_id })
      .then(() => {
        toast('Matched ' + money(c.amount) + ' to invoice #' + invoice.number + '.');
        onMatched();
      })
      .catch((e) => {
        toast(errorText(e));
        setBusy(false);
      });
  };
  return (
    <Modal title={'Which deposit paid invoice #' + invoice.number + '?'} onClose={onClose} wide>
      <p className="sub">
        Deposits up to the {money(invoice.balance)} still owed, closest first. A smaller deposit counts as a partial payment.
      </p>
      {list === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <p>
          No unmatched deposits of {money(invoice.balance)} or less since this invoice. Import or sync your bank, then try
          again.
        </p>
      ) : (
        <DataTable heads={DEPOSIT_HEADS}>
          {list.map((c) => (
            <tr key={c.txn_id}>
              <td className="nowrap">{shortDate(c.date)}</td>
              <td>
                {c.description}
                <div className="sub">{c.account}</div>
              </td>
              <td>{c.category ?? <span className="sub">Not filed yet</span>}</td>
              <td className="num">
                {money(c.amount)}
                {c.exact && (
                  <div>
                    <span className="pill good">exact</span>
                  </div>
                )}
              </td>
              <td className="num">
                <button type="button" className="btn btn-primary" disabled={busy} onClick={() => match(c)}>
                  Match
                </button>
              </td>
            </tr>
          ))}
        </DataTable>
      )}
    </Modal>
  );
}

/** A document's top bar: back to its list, its own actions, then printing. */
function DocumentToolbar({ back, onBack, children }: { back: string; onBack: () => void; children: ReactNode }) {
  return (
    <div className="toolbar no-print">
      <button type="button" className="btn btn-ghost" onClick={onBack}>
        {back}
      </button>
      <div className="actions">
        {children}
        <PrintButton />
      </div>
    </div>
  );
}

interface ViewProps {
  company: CompanyMeta;
  id: number;
  version: number;
  onBack: () => void;
  onChanged: () => void;
}

/** One invoice as a printable document, with its payments and pay link. */
export function InvoiceView({
  company,
  id,
  version,
  onBack,
  onEdit,
  onChanged,
  onSettings,
}: ViewProps & { onEdit: (d: InvoiceDetail) => void; onSettings: () => void }) {
  const toast = useToast();
  const [inv, setInv] = useState<InvoiceDetail | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [matching, setMatching] = useState(false);
  const [busy, setBusy] = useState(false);
  const [creating, setCreating] = useState(false);
  const [reloads, setReloads] = useState(0);
  const newest = useNewest();
  const cid = company.id;

  const fetchInvoice = useCallback(() => {
    const current = newest();
    return callApi<InvoiceDetail>('invoices.get', { company: cid, id })
      .then((d) => {
        if (current()) setInv(d);
      })
      .catch((e) => {
        if (current()) toast(errorText(e));
      });
  }, [cid, id, toast, newest]);
  useEffect(() => {
    fetchInvoice();
  }, [fetchInvoice, version, reloads]);
  useEffect(() => {
    callApi<Settings>('settings.get', { company: cid })
      .then(setSettings)
      .catch(() => {});
  }, [cid, version]);

  if (!inv || !settings) return <Loading />;
  const reload = () => setReloads((n) => n + 1);
  const isVoid = inv.status === 'void';
  const payments = Array.isArray(inv.payments) ? inv.payments : [];
  const locked = payments.length > 0 || isVoid;
  const open = !isVoid && inv.balance > 0;

  const act = (p: Promise<unknown>, done: string) => {
    setBusy(true);
    p.then(() => {
      toast(done);
      reload();
      onChanged();
    })
      .catch((e) => toast(errorText(e)))
      .finally(() => setBusy(false));
  };
  // The view's other actions wait until the link is made and the invoice shows it.
  const createLink = () => {
    setBusy(true);
    setCreating(true);
    callApi<{ url: string }>('invoices.paylink', { company: cid, id })
      .then(() => {
        toast('Pay link ready. Copy it into your email, or print the invoice with it.');
        return fetchInvoice();
      })
      .catch((e) => toast(errorText(e)))
      .finally(() => {
        setBusy(false);
        setCreating(false);
      });
  };
  const voidIt = () => {
    if (!window.confirm('Void invoice #' + inv.number + "? It comes off your books, and the number isn't reused.")) return;
    act(callApi('invoices.void', { company: cid, id }), 'Invoice #' + inv.number + ' voided.');
  };
  const unmatch = (txn: number) =>
    act(
      callApi('invoices.unmatch', { company: cid, txn_id: txn }),
      'Payment unmatched. The deposit is back in Transactions to review.',
    );

  const totals = (
    <>
      <tr>
        <td>Total</td>
        <td className="num">{money(inv.total)}</td>
      </tr>
      {inv.paid > 0 && (
        <tr>
          <td>Paid</td>
          <td className="num">−{money(inv.paid)}</td>
        </tr>
      )}
      <tr className="grand">
        <td>{isVoid ? 'Void' : 'Balance due'}</td>
        <td className="num">{isVoid ? '—' : money(inv.balance)}</td>
      </tr>
    </>
  );
  const notes = (
    <>
      {open && inv.pay_url && (
        <p className="inv-note">
          <strong>Pay online:</strong> <span className="inv-pay-url">{inv.pay_url}</span>
        </p>
      )}
      {inv.memo && <p className="inv-note inv-pre">{inv.memo}</p>}
      {settings.invoice_note && <p className="inv-note inv-pre sub">{settings.invoice_note}</p>}
    </>
  );

  return (
    <div className="page" style={{ maxWidth: 900 }}>
      <DocumentToolbar back="← All invoices" onBack={onBack}>
        {!locked && (
          <button type="button" className="btn" disabled={busy} onClick={() => onEdit(inv)}>
            Edit
          </button>
        )}
        {!isVoid && payments.length === 0 && (
          <button type="button" className="btn btn-danger" disabled={busy} onClick={voidIt}>
            Void
          </button>
        )}
      </DocumentToolbar>
      <DocumentPaper
        settings={settings}
        company={company}
        title="Invoice"
        meta={[
          ['Number', '#' + inv.number],
          ['Date', longDate(inv.issue_date)],
          ['Due', longDate(inv.due_date)],
        ]}
        party={{ label: 'Bill to', customer: inv.customer, address: inv.address, email: inv.email }}
        lines={inv.lines ?? []}
        totals={totals}
        notes={notes}
      />
      {open && (
        <PayLinkPanel
          invoice={inv}
          settings={settings}
          busy={busy}
          creating={creating}
          onCreate={createLink}
          onSettings={onSettings}
        />
      )}
      <div className="card no-print">
        <div className="card-head">
          <h2>Payments</h2>
          <StatusPill map={INVOICE_STATUS} status={inv.status} />
        </div>
        <div className="card-body" style={{ display: 'grid', gap: 12 }}>
          {payments.length === 0 && (
            <p className="sub">
              {isVoid
                ? 'This invoice was voided.'
                : inv.pay_url
                  ? 'No payment yet. Online payments show up here when you check for payments; a bank deposit for the balance is matched automatically.'
                  : 'No payment yet. When a deposit for the balance arrives from your bank, we match it here automatically.'}
            </p>
          )}
          {payments.map((p, i) => (
            <div key={i} className="toolbar">
              <div>
                {shortDate(p.date)} · {p.description} <span className="sub">({p.account})</span>
                {p.in_review && (
                  <span className="pill warn" style={{ marginLeft: 8 }}>
                    waiting for your OK in Transactions
                  </span>
                )}
              </div>
              <div className="actions" style={{ alignItems: 'center' }}>
                <strong>{money(p.amount)}</strong>
                {p.txn_id !== 0 && (
                  <button type="button" className="btn" disabled={busy} onClick={() => unmatch(p.txn_id)}>
                    Not this
                  </button>
                )}
              </div>
            </div>
          ))}
          {open && (
            <div>
              <button type="button" className="btn btn-outline-brand" disabled={busy} onClick={() => setMatching(true)}>
                Match a deposit…
              </button>
            </div>
          )}
        </div>
      </div>
      {matching && (
        <MatchDepositDialog
          company={company}
          invoice={inv}
          onClose={() => setMatching(false)}
          onMatched={() => {
            setMatching(false);
            reload();
            onChanged();
          }}
        />
      )}
    </div>
  );
}

/** One quote as a printable document, with the customer's answer. */
export function QuoteView({
  company,
  id,
  version,
  onBack,
  onEdit,
  onChanged,
  onInvoice,
}: ViewProps & { onEdit: (d: QuoteDetail) => void; onInvoice: (invoiceId: number) => void }) {
  const toast = useToast();
  const [q, setQ] = useState<QuoteDetail | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [busy, setBusy] = useState(false);
  const [accepting, setAccepting] = useState(false);
  const [reloads, setReloads] = useState(0);
  const cid = company.id;

  useEffect(() => {
    callApi<QuoteDetail>('quotes.get', { company: cid, id })
      .then(setQ)
      .catch((e) => toast(errorText(e)));
  }, [cid, id, version, reloads, toast]);
  useEffect(() => {
    callApi<Settings>('settings.get', { company: cid })
      .then(setSettings)
      .catch(() => {});
  }, [cid]);

  if (!q || !settings) return <Loading />;
  const answerable = isWaiting(q.status);

  const decline = () => {
    if (!window.confirm('Mark quote #' + q.number + ' as declined? Nothing changes on your books.')) return;
    setBusy(true);
    callApi('quotes.decline', { company: cid, id })
      .then(() => {
        toast('Quote #' + q.number + ' marked declined.');
        setReloads((n) => n + 1);
        onChanged();
      })
      .catch((e) => toast(errorText(e)))
      .finally(() => setBusy(false));
  };
  const accept = () => {
    setBusy(true);
    setAccepting(true);
    callApi<{ invoice_id: number }>('quotes.accept', { company: cid, id })
      .then((r) => {
        toast('Quote #' + q.number + " is now an invoice. It's on your books.");
        onChanged();
        onInvoice(r.invoice_id);
      })
      .catch((e) => {
        toast(errorText(e));
        setBusy(false);
        setAccepting(false);
      });
  };

  let answer: ReactNode;
  if (q.status === 'accepted') {
    answer =
      q.invoice_id === null || q.invoice_id === undefined ? (
        'The customer said yes.'
      ) : (
        <>
          Became{' '}
          <button type="button" className="link-btn" onClick={() => onInvoice(q.invoice_id as number)}>
            invoice #{q.invoice_number}
          </button>
          .
        </>
      );
  } else if (q.status === 'declined') {
    answer = 'The customer said no. This quote never touched your books.';
  } else if (q.status === 'open') {
    answer = 'Waiting on the customer. A quote never touches your books until it becomes an invoice.';
  } else {
    answer =
      'This quote expired on ' +
      longDate(q.expires_date) +
      '. If the customer still says yes, you can turn it into an invoice.';
  }

  return (
    <div className="page" style={{ maxWidth: 900 }}>
      <DocumentToolbar back="← All quotes" onBack={onBack}>
        {q.status === 'open' && (
          <button type="button" className="btn" disabled={busy} onClick={() => onEdit(q)}>
            Edit
          </button>
        )}
        {answerable && (
          <button type="button" className="btn btn-danger" disabled={busy} onClick={decline}>
            Customer said no
          </button>
        )}
      </DocumentToolbar>
      <DocumentPaper
        settings={settings}
        company={company}
        title={'Quote #' + q.number}
        meta={[
          ['Date', longDate(q.issue_date)],
          ['Valid until', longDate(q.expires_date)],
        ]}
        party={{ label: 'Prepared for', customer: q.customer, address: q.address, email: q.email }}
        lines={q.lines ?? []}
        totals={
          <tr className="grand">
            <td>Total</td>
            <td className="num">{money(q.total)}</td>
          </tr>
        }
        notes={
          <>
            <p className="inv-note sub">Valid until {longDate(q.expires_date)}.</p>
            {q.memo && <p className="inv-note inv-pre">{q.memo}</p>}
          </>
        }
      />
      <div className="card no-print">
        <div className="card-head">
          <h2>Customer's answer</h2>
          <StatusPill map={QUOTE_STATUS} status={q.status} />
        </div>
        <div className="card-body" style={{ display: 'grid', gap: 12 }}>
          <p>{answer}</p>
          {answerable && (
            <div>
              <button type="button" className="btn btn-primary" disabled={busy} onClick={accept}>
                <Icon name="check" />
                {accepting ? 'Working…' : 'Customer said yes → Turn into invoice'}
              </button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
