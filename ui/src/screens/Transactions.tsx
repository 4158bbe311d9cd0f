// The Transactions screen: loading the list, its tabs, toolbar and selection
// bar, and the changes made from it.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { callApi, errorText } from '../api';
import type { ScreenProps } from '../screenProps';
import { CategoryPicker, type Account } from '../widgets/CategoryPicker';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import { accountName, type BankAccount } from './bankText';
import {
  alsoFiledOf,
  confirmableIds,
  confirmedMessage,
  type Message,
  EXCLUDED,
  filedToast,
  initialAccount,
  initialTab,
  LIST_LIMIT,
  listArgs,
  keepSameRows,
  markClosed,
  moreFiled,
  type MonthStates,
  type Txn,
} from './txnRules';
import { AddTransactionDialog } from './AddTransactionDialog';
import { rangeWords, readReportPlace } from './reportLogic';
import { useKeptFocus } from './rowFocus';
import { ErrorPage, useLasting } from './shared';
import type { RowActions } from './TxnRow';
import { scrollParent, TxnTable } from './TxnTable';
import './screens.css';

interface Counts {
  review: number;
  all: number;
  excluded: number;
}

// How long a change runs before its buttons are drawn disabled.
const BUSY_LOOK_MS = 300;

const TABS: { id: string; label: string; count?: keyof Counts }[] = [
  { id: 'review', label: 'To review', count: 'review' },
  { id: 'all', label: 'All', count: 'all' },
  { id: 'uncategorized', label: 'Uncategorized' },
  { id: 'excluded', label: 'Excluded', count: 'excluded' },
];

/** Where the user files bank and card transactions. */
export function TransactionsScreen({ company, version, bump, params, go }: ScreenProps) {
  const showToast = useToast();
  const [tab, setTab] = useState(() => initialTab(params));
  const [rows, setRows] = useState<Txn[] | null>(null);
  const [categories, setCategories] = useState<Account[]>([]);
  const [banks, setBanks] = useState<BankAccount[]>([]);
  const [counts, setCounts] = useState<Counts>({ review: 0, all: 0, excluded: 0 });
  const [account, setAccount] = useState(() => initialAccount(params));
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState('');
  // A change runs: the buttons that write wait until the list shows it.
  // They are drawn disabled only when it takes a while.
  const [writing, setWriting] = useState(false);
  const busy = useLasting(writing, BUSY_LOOK_MS);
  const seq = useRef(0);
  // What scrolls the page, known before the first list arrives, so a long
  // list's first drawing is already the rows in view.
  const page = useRef<HTMLDivElement>(null);
  // Only the window's width changes it (narrow windows scroll the whole page),
  // so it is looked up once and again on a resize, not on every drawing.
  const [scroller, setScroller] = useState<HTMLElement | null | undefined>(undefined);
  useLayoutEffect(() => {
    const find = () => setScroller(scrollParent(page.current));
    find();
    window.addEventListener('resize', find);
    return () => window.removeEventListener('resize', find);
  }, []);

  const paramsKey = JSON.stringify(params);
  const categoryParam = params.category_id;
  const hasCategory = categoryParam !== undefined && categoryParam !== null && categoryParam !== '';

  // A change of the list's own filters (tab, account, search) or of its own
  // rows (filing, confirming, excluding, restoring) changes none of the
  // accounts, bank accounts or closed months beside the rows, so its reload
  // asks for the rows and their counts alone: every command waits its turn
  // for the books, so each one left out is time saved. Those lists are read
  // again for another company, other parameters or a data version raised by
  // anything but this screen's own changes.
  const closedMonths = useRef<MonthStates | null>(null);
  const listsReadFor = useRef('');
  const outsideVersion = useRef(version);
  const load = useCallback(async () => {
    const mine = ++seq.current;
    const key = JSON.stringify([company.id, paramsKey, outsideVersion.current]);
    const everything = key !== listsReadFor.current;
    try {
      const [list, c, lists] = await Promise.all([
        callApi<Txn[]>('txns.list', listArgs(company.id, tab, account, search, params)),
        callApi<Counts>('txns.counts', { company: company.id }),
        everything
          ? Promise.all([
              callApi<Account[]>('accounts.list', { company: company.id }),
              callApi<BankAccount[]>('bank.list', { company: company.id }),
              callApi<MonthStates>('close.status', { company: company.id }),
            ])
          : null,
      ]);
      if (mine !== seq.current) return;
      if (lists) {
        const [accts, bankList, months] = lists;
        listsReadFor.current = key;
        closedMonths.current = months;
        // Unchanged lists keep their objects, so rows drawn with them aren't drawn again.
        setCategories((old) => sameOr(old, Array.isArray(accts) ? accts : []));
        setBanks((old) => sameOr(old, Array.isArray(bankList) ? bankList : []));
      }
      const r = markClosed(Array.isArray(list) ? list : [], closedMonths.current);
      // Rows the change left as they were keep their objects, so only the
      // changed ones are drawn again.
      setRows((old) => keepSameRows(old, r));
      setCounts({ review: c?.review ?? 0, all: c?.all ?? 0, excluded: c?.excluded ?? 0 });
      setError('');
      const ids = new Set(r.map((x) => x.id));
      setSelected((s) => ([...s].every((id) => ids.has(id)) ? s : new Set([...s].filter((id) => ids.has(id)))));
    } catch (e) {
      if (mine === seq.current) setError(errorText(e));
    }
    // The parameters are compared by their text.
  }, [company.id, tab, account, search, paramsKey]);

  // A change of this screen reloads the list itself; the data version it
  // raises must not load it a second time.
  const versionRef = useRef(version);
  versionRef.current = version;
  const ownVersion = useRef(-1);
  const lastLoad = useRef<{ load: typeof load; search: string } | null>(null);
  const bumpOwn = () => {
    ownVersion.current = versionRef.current + 1;
    bump();
  };

  useEffect(() => {
    const prev = lastLoad.current;
    lastLoad.current = { load, search };
    if (version !== ownVersion.current) outsideVersion.current = version;
    if (prev && prev.load === load && prev.search === search && version === ownVersion.current) return;
    if (search === '') {
      load();
      return;
    }
    // While a search is typed, wait for a pause.
    const t = setTimeout(load, 200);
    return () => clearTimeout(t);
  }, [load, version, search]);

  /**
   * Runs a change; on success toasts the message (if any) and reloads. An
   * exclusion's toast offers to bring the rows back: a key pressed once too
   * often excludes the next row.
   */
  const change = async (cmd: string, args: Record<string, unknown>, message?: Message) => {
    setWriting(true);
    try {
      const answer = await callApi(cmd, { company: company.id, ...args });
      const undo =
        cmd === 'txns.exclude'
          ? { label: 'Undo', run: () => void latestChange.current('txns.restore', { ids: args.ids }, 'Restored.') }
          : undefined;
      const said = typeof message === 'function' ? message(answer) : message;
      if (said) showToast(said, undo);
      bumpOwn();
      await load();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setWriting(false);
    }
  };

  const latestChange = useRef(change);
  latestChange.current = change;

  // A button pressed while a change runs does nothing: the buttons are
  // drawn disabled only once a change lasts.
  const press = (cmd: string, args: Record<string, unknown>, message?: Message) =>
    writing ? Promise.resolve() : change(cmd, args, message);

  const fileRow = async (row: Txn, categoryId: number) => {
    if (writing) return;
    let alsoFiled = 0;
    setWriting(true);
    try {
      const r = await callApi('txns.categorize', {
        company: company.id,
        ids: [row.id],
        category_id: categoryId,
      });
      alsoFiled = alsoFiledOf(r);
      bumpOwn();
      await load();
    } catch (e) {
      showToast(errorText(e));
      return;
    } finally {
      setWriting(false);
    }
    const t = filedToast(
      row,
      categories.find((a) => a.id === categoryId),
      alsoFiled,
    );
    const rule = t.rule;
    if (rule) {
      showToast(t.message, { label: rule.label, run: () => change('rules.create', rule.args, rule.saved) });
    } else {
      showToast(t.message);
    }
  };

  const selectionAction = async (cmd: string, extra: Record<string, unknown>, message: Message) => {
    if (writing) return;
    const ids = [...selected];
    await change(cmd, { ids, ...extra }, message);
    setSelected(new Set());
  };

  const chooseTab = (id: string) => {
    setTab(id);
    setSelected(new Set());
  };

  const toggle = (id: number) =>
    setSelected((s) => {
      const n = new Set(s);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  // One set of row actions for every row, so a row is drawn again only when
  // its own data or selection changes.
  // A change names the control it came from, so the keyboard keeps its place
  // when the row leaves the list.
  const card = useRef<HTMLElement>(null);
  const ids = useMemo(() => (rows ?? []).map((r) => r.id), [rows]);
  const keep = useKeptFocus(ids, card);
  const latest = useRef({ toggle, fileRow, press, keep });
  latest.current = { toggle, fileRow, press, keep };
  const rowActions = useMemo<RowActions>(
    () => ({
      toggle: (id) => latest.current.toggle(id),
      pick: (row, id) => void latest.current.keep(row.id, '.picker-btn', latest.current.fileRow(row, id)),
      change: (row, control, cmd, args, message) =>
        void latest.current.keep(row.id, control, latest.current.press(cmd, args, message)),
    }),
    [],
  );

  const confirmable = useMemo(() => (rows ? confirmableIds(rows) : []), [rows]);
  const from = typeof params.from === 'string' ? params.from : '';
  const to = typeof params.to === 'string' ? params.to : '';
  // Opened from a report line: one category or account over the report's period.
  const drilled = hasCategory || from !== '';
  const filterName = hasCategory
    ? categories.find((a) => a.id === Number(categoryParam))?.name
    : banks.find((b) => String(b.id) === account)?.name;
  const report = readReportPlace(params.report);

  if (error) return <ErrorPage error={error} />;

  const allSelected = rows !== null && rows.length > 0 && rows.every((r) => selected.has(r.id));

  return (
    <div className="page" ref={page}>
      <div className="page-head">
        <div>
          <h1>Transactions</h1>
          <p>We sort them for you. You only confirm the ones we're not sure about.</p>
        </div>
        <div className="actions">
          <button type="button" className="btn" disabled={banks.length === 0} onClick={() => setAdding(true)}>
            <Icon name="plus" size={16} />
            Add transaction
          </button>
        </div>
      </div>

      {drilled ? (
        <div className="banner drill">
          <span>
            Showing{' '}
            {filterName !== undefined ? <strong>
                <bdi>{filterName}</bdi>
              </strong> : hasCategory ? 'one category' : 'one account'}
            {from && to ? ' ' + rangeWords(from, to) : ''}.
          </span>
          <span className="actions">
            {report && (
              <button type="button" className="link-btn" onClick={() => go('reports', { report })}>
                ← Back to the report
              </button>
            )}
            <button type="button" className="link-btn" onClick={() => go('transactions', { status: 'all' })}>
              Show all transactions
            </button>
          </span>
        </div>
      ) : (
        <div className="tabs" role="tablist" aria-label="Transaction views">
          {TABS.map((t) => {
            const n = t.count ? counts[t.count] : 0;
            return (
              <button
                type="button"
                role="tab"
                key={t.id}
                aria-selected={tab === t.id}
                onClick={() => chooseTab(t.id)}
              >
                {t.label}
                {n > 0 && <span className="count">{n}</span>}
              </button>
            );
          })}
        </div>
      )}

      {/* The selection bar takes the toolbar's place, in a space that holds
          either, so ticking a row never moves the rows under the pointer. */}
      <div className="txn-tools">
        <div className="toolbar" aria-hidden={selected.size > 0 || undefined} inert={selected.size > 0 || undefined}>
          <div className="actions">
            <label className="search">
              <span className="sr-only">Search transactions</span>
              <Icon name="search" size={15} />
              <input
                className="field"
                type="search"
                placeholder="Search description, category or amount"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
            </label>
            <select
              className="field"
              aria-label="Filter by account"
              value={account}
              onChange={(e) => setAccount(e.target.value)}
            >
              <option value="">All accounts</option>
              {banks.map((b) => (
                <option key={b.id} value={String(b.id)}>
                  {accountName(b)}
                </option>
              ))}
            </select>
          </div>
          {tab === 'review' && !hasCategory && selected.size === 0 && confirmable.length > 0 && (
            <button
              type="button"
              className="btn btn-primary"
              disabled={busy}
              onClick={() =>
                press('txns.confirm', { ids: confirmable }, (r) =>
                  'Confirmed ' + confirmable.length + '. Nice work.' + moreFiled(alsoFiledOf(r)),
                )
              }
            >
              <Icon name="check" />
              {'Confirm all ' + confirmable.length}
            </button>
          )}
          {busy && (
            <span className="note" aria-live="polite">
              Saving your changes…
            </span>
          )}
        </div>

        <div
          className={'banner selection' + (selected.size > 0 ? ' shown' : '')}
          aria-hidden={selected.size === 0 || undefined}
          inert={selected.size === 0 || undefined}
        >
          <strong>{selected.size} selected</strong>
          <CategoryPicker
            accounts={categories}
            value={null}
            label="Set category…"
            onPick={(id) =>
              selectionAction('txns.categorize', { category_id: id }, 'Filed ' + selected.size + ' transactions.')
            }
          />
          {tab !== 'excluded' && (
            <button
              type="button"
              className="btn"
              disabled={busy}
              onClick={() =>
                selectionAction('txns.confirm', {}, (r) =>
                  confirmedMessage((rows ?? []).filter((t) => selected.has(t.id)), alsoFiledOf(r)),
                )
              }
            >
              Confirm
            </button>
          )}
          {tab === 'excluded' ? (
            <button
              type="button"
              className="btn"
              disabled={busy}
              onClick={() => selectionAction('txns.restore', {}, 'Restored.')}
            >
              Restore
            </button>
          ) : (
            <button
              type="button"
              className="btn"
              disabled={busy}
              onClick={() => selectionAction('txns.exclude', {}, EXCLUDED)}
            >
              Exclude
            </button>
          )}
          <button type="button" className="btn btn-ghost" onClick={() => setSelected(new Set())}>
            Clear
          </button>
        </div>
      </div>

      <section className="card" aria-label="Transactions" ref={card}>
        {rows === null ? (
          <Loading />
        ) : rows.length === 0 ? (
          <EmptyList caughtUp={tab === 'review' && search === '' && account === ''} noBanks={banks.length === 0} />
        ) : (
          <TxnTable
            scroller={scroller}
            above={[drilled, tab, selected.size > 0, confirmable.length > 0, banks.length > 0].join()}
            rows={rows}
            categories={categories}
            selected={selected}
            allSelected={allSelected}
            busy={busy}
            actions={rowActions}
            onSelectAll={(all) => setSelected(all ? new Set(rows.map((r) => r.id)) : new Set())}
          />
        )}
      </section>
      {rows !== null && rows.length >= LIST_LIMIT && (
        <p className="note">Showing the latest 1,000. Search or filter to find older transactions.</p>
      )}

      {adding && (
        <AddTransactionDialog
          company={company.id}
          banks={banks}
          categories={categories}
          onClose={() => setAdding(false)}
          onDone={() => {
            setAdding(false);
            bump();
            showToast('Transaction added.');
          }}
        />
      )}
    </div>
  );
}

function EmptyList({ caughtUp, noBanks }: { caughtUp: boolean; noBanks: boolean }) {
  if (caughtUp) {
    return (
      <div className="empty">
        <span className="big ico good">
          <Icon name="check" size={24} stroke={2.2} />
        </span>
        <strong>You're all caught up</strong>
        <p>Every transaction is categorized. New ones will show up here when they need you.</p>
      </div>
    );
  }
  return (
    <div className="empty">
      <strong>{noBanks ? 'No accounts yet' : 'Nothing here'}</strong>
      <p>{noBanks ? 'Add a bank or card account to bring in transactions.' : 'No transactions match.'}</p>
    </div>
  );
}

/** The old value when the fresh one reads the same, else the fresh one. */
function sameOr<T>(old: T, fresh: T): T {
  return JSON.stringify(old) === JSON.stringify(fresh) ? old : fresh;
}
