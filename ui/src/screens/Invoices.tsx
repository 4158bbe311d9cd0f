import { useCallback, useEffect, useState } from 'react';
import { callApi, errorText } from '../api';
import { money, shortDate } from '../format';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import { InvoiceEditor } from './InvoiceEditor';
import { stripeSummary, type StripeSyncResult } from './invoiceLogic';
import type { InvoiceDetail, InvoiceSummary, QuoteDetail, QuoteSummary, Settings } from './invoiceTypes';
import { InvoiceView, QuoteView } from './InvoiceView';
import { DataTable, INVOICE_STATUS, isUnpaid, isWaiting, OpenRow, QUOTE_STATUS, StatusPill, Tabs } from './shared';

type Filter = 'open' | 'paid' | 'all';
type Editor<T> = null | 'new' | T;

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** An empty list: what goes here and the button that makes the first one. */
function EmptyList({
  title,
  text,
  action,
  onAction,
}: {
  title: string;
  text: string;
  action: string;
  onAction: () => void;
}) {
  return (
    <div className="empty">
      <strong>{title}</strong>
      <p>{text}</p>
      <button type="button" className="btn btn-primary" onClick={onAction}>
        <Icon name="plus" />
        {action}
      </button>
    </div>
  );
}

/** The one row of a list whose tab has nothing to show. */
function NothingHereRow({ cols }: { cols: number }) {
  return (
    <tr>
      <td colSpan={cols} style={{ textAlign: 'center' }} className="sub">
        Nothing here.
      </td>
    </tr>
  );
}

/**
 * The cells an invoice's and a quote's row begin with: its number, the
 * customer (with the date it runs until under it in narrow windows), the
 * date it was made and the date it runs until.
 */
function DocumentCells({
  doc,
  until,
  untilLabel,
}: {
  doc: { number: number | string; customer: string; issue_date: string };
  until: string;
  untilLabel: string;
}) {
  return (
    <>
      <td className="strong">#{doc.number}</td>
      <td>
        <bdi>{doc.customer}</bdi>
        <div className="sub mobile-only">
          {untilLabel} {shortDate(until)}
        </div>
      </td>
      <td className="hide-narrow nowrap">{shortDate(doc.issue_date)}</td>
      <td className="hide-narrow nowrap">{shortDate(until)}</td>
    </>
  );
}

const INVOICE_HEADS = [
  'Invoice',
  'Customer',
  { label: 'Date', className: 'hide-narrow' },
  { label: 'Due', className: 'hide-narrow' },
  { label: 'Amount', className: 'num hide-narrow' },
  { label: 'Still owed', className: 'num' },
  'Status',
];

const QUOTE_HEADS = [
  'Quote',
  'Customer',
  { label: 'Date', className: 'hide-narrow' },
  { label: 'Valid until', className: 'hide-narrow' },
  { label: 'Amount', className: 'num' },
  'Status',
];

function InvoiceList({
  list,
  filter,
  setFilter,
  openInvoice,
  newInvoice,
}: {
  list: InvoiceSummary[] | null;
  filter: Filter;
  setFilter: (f: Filter) => void;
  openInvoice: (id: number) => void;
  newInvoice: () => void;
}) {
  const all = list ?? [];
  const shown = all.filter((i) => (filter === 'open' ? isUnpaid(i.status) : filter === 'paid' ? i.status === 'paid' : true));
  const owed = all.filter((i) => i.status !== 'void').reduce((s, i) => s + i.balance, 0);
  const overdue = all.filter((i) => i.status === 'overdue').reduce((s, i) => s + i.balance, 0);
  return (
    <>
      {list !== null && list.length > 0 && (
        <p className="answer">
          {owed <= 0 ? (
            'Every invoice is paid. Nice.'
          ) : (
            <>
              Customers owe you <strong>{money(owed)}</strong>
              {overdue > 0 ? (
                <>
                  , and <strong style={{ color: 'var(--bad)' }}>{money(overdue)}</strong> of it is overdue.
                </>
              ) : (
                ', and none of it is overdue.'
              )}
            </>
          )}
        </p>
      )}
      <Tabs
        label="Invoices"
        value={filter}
        onChange={setFilter}
        tabs={[
          { key: 'open', label: 'Unpaid', count: all.filter((i) => isUnpaid(i.status)).length },
          { key: 'paid', label: 'Paid', count: all.filter((i) => i.status === 'paid').length },
          { key: 'all', label: 'All', count: all.length },
        ]}
      />
      {list === null ? (
        <Loading />
      ) : list.length === 0 ? (
        <EmptyList
          title="No invoices yet"
          text="Create one in a few fields, then send it with a pay link or print it as a PDF. Start from a quote if you like."
          action="New invoice"
          onAction={newInvoice}
        />
      ) : (
        <DataTable wrap="card table-wrap" heads={INVOICE_HEADS}>
          {shown.length === 0 && <NothingHereRow cols={INVOICE_HEADS.length} />}
          {shown.map((i) => (
            <OpenRow key={i.id} onOpen={() => openInvoice(i.id)}>
              <DocumentCells doc={i} until={i.due_date} untilLabel="Due" />
              <td className="num hide-narrow">{money(i.total)}</td>
              <td className="num">{i.status === 'void' ? '—' : money(i.balance)}</td>
              <td>
                <StatusPill map={INVOICE_STATUS} status={i.status} />
              </td>
            </OpenRow>
          ))}
        </DataTable>
      )}
    </>
  );
}

function QuoteList({
  list,
  tab,
  setTab,
  openQuote,
  newQuote,
}: {
  list: QuoteSummary[] | null;
  tab: 'open' | 'all';
  setTab: (t: 'open' | 'all') => void;
  openQuote: (id: number) => void;
  newQuote: () => void;
}) {
  if (list === null) return <Loading />;
  if (list.length === 0) {
    return (
      <EmptyList
        title="No quotes yet"
        text="No quotes yet. A quote never touches your books until it becomes an invoice."
        action="New quote"
        onAction={newQuote}
      />
    );
  }
  const openTotal = list.filter((q) => q.status === 'open').reduce((s, q) => s + q.total, 0);
  const waiting = list.filter((q) => isWaiting(q.status));
  const shown = tab === 'open' ? waiting : list;
  return (
    <>
      <p className="answer">
        {openTotal > 0 ? (
          <>
            You have <strong>{money(openTotal)}</strong> in open quotes waiting on a yes.
          </>
        ) : (
          'No open quotes waiting on a customer.'
        )}
      </p>
      <Tabs
        label="Quotes"
        value={tab}
        onChange={setTab}
        tabs={[
          { key: 'open', label: 'Waiting', count: waiting.length },
          { key: 'all', label: 'All', count: list.length },
        ]}
      />
      <DataTable wrap="card table-wrap" heads={QUOTE_HEADS}>
        {shown.length === 0 && <NothingHereRow cols={QUOTE_HEADS.length} />}
        {shown.map((q) => (
          <OpenRow key={q.id} onOpen={() => openQuote(q.id)}>
            <DocumentCells doc={q} until={q.expires_date} untilLabel="Valid until" />
            <td className="num">{money(q.total)}</td>
            <td>
              <StatusPill map={QUOTE_STATUS} status={q.status} />
              {q.invoice_number !== null && q.invoice_number !== undefined && (
                <div className="sub">Invoice #{q.invoice_number}</div>
              )}
            </td>
          </OpenRow>
        ))}
      </DataTable>
    </>
  );
}

/** The invoice and quote lists, the views of one document and the editors. */
export function InvoicesScreen({ company, go, bump, version, params }: ScreenProps) {
  const toast = useToast();
  const cid = company.id;
  const [side, setSide] = useState<'invoices' | 'quotes'>(
    params.tab === 'quotes' || num(params.quote) !== null ? 'quotes' : 'invoices',
  );
  const [invoices, setInvoices] = useState<InvoiceSummary[] | null>(null);
  const [quotes, setQuotes] = useState<QuoteSummary[] | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [filter, setFilter] = useState<Filter>('open');
  const [quoteTab, setQuoteTab] = useState<'open' | 'all'>('open');
  const [openInvoice, setOpenInvoice] = useState<number | null>(num(params.id));
  const [openQuote, setOpenQuote] = useState<number | null>(num(params.quote));
  const [invEditor, setInvEditor] = useState<Editor<InvoiceDetail>>(
    params.new === true && params.tab !== 'quotes' ? 'new' : null,
  );
  const [quoteEditor, setQuoteEditor] = useState<Editor<QuoteDetail>>(
    params.new === true && params.tab === 'quotes' ? 'new' : null,
  );
  const [checking, setChecking] = useState(false);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    callApi<InvoiceSummary[]>('invoices.list', { company: cid })
      .then((l) => setInvoices(Array.isArray(l) ? l : []))
      .catch((e) => toast(errorText(e)));
    callApi<QuoteSummary[]>('quotes.list', { company: cid })
      .then((l) => setQuotes(Array.isArray(l) ? l : []))
      .catch((e) => toast(errorText(e)));
    callApi<Settings>('settings.get', { company: cid })
      .then(setSettings)
      .catch(() => {});
  }, [cid, version, reloads, toast]);

  const listChanged = useCallback(() => {
    setReloads((n) => n + 1);
    bump();
  }, [bump]);

  const checkPayments = () => {
    setChecking(true);
    callApi<StripeSyncResult>('stripe.sync', { company: cid })
      .then((r) => {
        toast(stripeSummary(r));
        listChanged();
      })
      .catch((e) => toast(errorText(e)))
      .finally(() => setChecking(false));
  };

  const showInvoice = (id: number) => {
    setOpenQuote(null);
    setSide('invoices');
    setOpenInvoice(id);
  };

  let main: React.ReactNode;
  if (openInvoice !== null) {
    main = (
      <InvoiceView
        company={company}
        id={openInvoice}
        version={version}
        onBack={() => setOpenInvoice(null)}
        onEdit={(d) => setInvEditor(d)}
        onChanged={listChanged}
        onSettings={() => go('settings', { card: 'payments' })}
      />
    );
  } else if (openQuote !== null) {
    main = (
      <QuoteView
        company={company}
        id={openQuote}
        version={version}
        onBack={() => setOpenQuote(null)}
        onEdit={(d) => setQuoteEditor(d)}
        onChanged={listChanged}
        onInvoice={showInvoice}
      />
    );
  } else {
    const quotesSide = side === 'quotes';
    main = (
      <div className="page">
        <div className="page-head">
          <div>
            <h1>{quotesSide ? 'Quotes' : 'Invoices'}</h1>
            <p>
              {quotesSide
                ? 'Send a quote, and when the customer says yes, turn it into an invoice in one click.'
                : 'Bill a customer in a few fields. When their payment hits your bank, we mark the invoice paid.'}
            </p>
          </div>
          <div className="actions">
            {!quotesSide && settings?.stripe === true && (
              <button type="button" className="btn" disabled={checking} onClick={checkPayments}>
                <Icon name="sync" />
                {checking ? 'Checking…' : 'Check for payments'}
              </button>
            )}
            {quotesSide ? (
              <button type="button" className="btn btn-primary" onClick={() => setQuoteEditor('new')}>
                <Icon name="plus" />
                New quote
              </button>
            ) : (
              <button type="button" className="btn btn-primary" onClick={() => setInvEditor('new')}>
                <Icon name="plus" />
                New invoice
              </button>
            )}
          </div>
        </div>
        <div>
          <div className="segmented inv-switch" role="group" aria-label="Invoices or quotes">
            <button type="button" aria-pressed={!quotesSide} onClick={() => setSide('invoices')}>
              Invoices
            </button>
            <button type="button" aria-pressed={quotesSide} onClick={() => setSide('quotes')}>
              Quotes
            </button>
          </div>
        </div>
        {quotesSide ? (
          <QuoteList list={quotes} tab={quoteTab} setTab={setQuoteTab} openQuote={setOpenQuote} newQuote={() => setQuoteEditor('new')} />
        ) : (
          <InvoiceList
            list={invoices}
            filter={filter}
            setFilter={setFilter}
            openInvoice={setOpenInvoice}
            newInvoice={() => setInvEditor('new')}
          />
        )}
      </div>
    );
  }

  return (
    <>
      {main}
      {invEditor !== null && (
        <InvoiceEditor
          kind="invoice"
          company={company}
          existing={invEditor === 'new' ? null : invEditor}
          onClose={() => setInvEditor(null)}
          onSaved={(id) => {
            setInvEditor(null);
            showInvoice(id);
            listChanged();
          }}
        />
      )}
      {quoteEditor !== null && (
        <InvoiceEditor
          kind="quote"
          company={company}
          existing={quoteEditor === 'new' ? null : quoteEditor}
          onClose={() => setQuoteEditor(null)}
          onSaved={(id) => {
            setQuoteEditor(null);
            setSide('quotes');
            setOpenQuote(id);
            listChanged();
          }}
        />
      )}
    </>
  );
}

