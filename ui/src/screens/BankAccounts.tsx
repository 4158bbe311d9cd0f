import { useCallback, useEffect, useRef, useState } from 'react';
import { callApi, errorText, isLinux, machineWord } from '../api';
import { money, plainAmount, shortDate } from '../format';
import type { ScreenProps } from '../screenProps';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import { dayBefore, importSummary, kindLabel, syncSummary, type BankAccount, type SyncResult } from './bankText';
import { ImportStatementDialog } from './ImportDialog';
import { FormDialog } from './FormDialog';
import { ACTIONS_HEAD, DataTable, useDialog, useNewest } from './shared';
import './screens.css';

interface Settings {
  bank_sync?: boolean;
  books_start?: string;
}

type Dialog =
  | { kind: 'add' }
  | { kind: 'import'; account: number | null }
  | { kind: 'sync' }
  | { kind: 'opening'; bank: BankAccount };

/** The bank and card accounts, their starting balances, bank sync and statement imports. */
export function BankAccountsScreen({ company, go, bump, version }: ScreenProps) {
  const showToast = useToast();
  const [accounts, setAccounts] = useState<BankAccount[] | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const newest = useNewest();
  const [dialog, setDialog, finished] = useDialog<Dialog>(bump);

  const load = useCallback(async () => {
    const current = newest();
    try {
      const [list, s] = await Promise.all([
        callApi<BankAccount[]>('bank.list', { company: company.id }),
        callApi<Settings>('settings.get', { company: company.id }),
      ]);
      if (!current()) return;
      setAccounts(Array.isArray(list) ? list : []);
      setSettings(s ?? {});
    } catch (e) {
      if (current()) showToast(errorText(e));
    }
  }, [company.id, showToast, newest]);

  useEffect(() => {
    load();
  }, [load, version]);

  const connected = settings?.bank_sync === true;
  const booksStart = settings?.books_start ?? '';

  const syncNow = async () => {
    setSyncing(true);
    try {
      const r = await callApi<SyncResult>('sync.run', { company: company.id });
      showToast(syncSummary(r));
      bump();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setSyncing(false);
    }
  };

  const disconnect = async () => {
    if (!window.confirm('Disconnect bank sync? Your existing transactions stay.')) return;
    setDisconnecting(true);
    try {
      await callApi('sync.disconnect', { company: company.id });
      showToast('Bank sync disconnected.');
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setDisconnecting(false);
    }
    load();
  };

  const openSync = () => setDialog({ kind: 'sync' });
  const openAdd = () => setDialog({ kind: 'add' });

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h1>Bank accounts &amp; cards</h1>
          <p>Read-only. The app can see transactions but can never move money.</p>
        </div>
        <div className="actions">
          <button
            type="button"
            className="btn"
            disabled={accounts === null || accounts.length === 0}
            onClick={() => setDialog({ kind: 'import', account: null })}
          >
            <Icon name="upload" />
            Import a file
          </button>
          <button type="button" className="btn" onClick={openAdd}>
            <Icon name="plus" />
            Add account
          </button>
        </div>
      </div>

      <section className="card" aria-label="Automatic bank sync">
        <div className="card-head">
          <h2>Automatic bank sync</h2>
          <div className="actions">
            {connected ? (
              <>
                <span className="pill good">Connected</span>
                <button type="button" className="btn" disabled={syncing || disconnecting} onClick={syncNow}>
                  <Icon name="sync" />
                  {syncing ? 'Syncing…' : 'Sync now'}
                </button>
                <button type="button" className="btn" disabled={syncing || disconnecting} onClick={disconnect}>
                  Disconnect
                </button>
              </>
            ) : (
              <button type="button" className="btn btn-primary" onClick={openSync}>
                <Icon name="link" />
                Connect banks
              </button>
            )}
          </div>
        </div>
        <div className="card-body small-text">
          {connected ? (
            <p>
              New transactions arrive when you sync. Anything we’re sure about is filed for you; the rest waits in
              Transactions → To review.
            </p>
          ) : (
            <p>
              Connect once and transactions from all your banks and cards arrive automatically. Prefer files? Use
              "Import a file" with a CSV, OFX or QFX download from your bank.
            </p>
          )}
        </div>
      </section>

      <section className="card" aria-label="Accounts">
        {accounts === null ? (
          <Loading />
        ) : accounts.length === 0 ? (
          <div className="empty">
            <span className="big ico info">
              <Icon name="bank" />
            </span>
            <strong>No accounts yet</strong>
            <p>
              Add your business checking, savings and credit cards. Connect them for automatic sync, or add them by
              hand and import statement files.
            </p>
            <div className="center-actions">
              {!connected && (
                <button type="button" className="btn btn-primary" onClick={openSync}>
                  Connect banks
                </button>
              )}
              <button type="button" className="btn" onClick={openAdd}>
                Add by hand
              </button>
            </div>
          </div>
        ) : (
          <DataTable className="banks" heads={BANK_HEADS}>
            {accounts.map((a) => (
              <tr key={a.id}>
                <td>
                  <strong>
                    <bdi>{a.name}</bdi>
                  </strong>
                  {a.last4 ? <span className="sub">{' ••' + a.last4}</span> : null}
                  <div className="sub">{a.institution ? <bdi>{a.institution}</bdi> : '—'}</div>
                  <div className="narrow-only">
                    <div className="sub">{kindLabel(a.subtype)}</div>
                    <AccountStatus a={a} />
                    <div className="tight-only">
                      <TxnCount a={a} go={go} />
                    </div>
                  </div>
                </td>
                <td className="nowrap wide-only">{kindLabel(a.subtype)}</td>
                <td className="nowrap wide-only">
                  <AccountStatus a={a} />
                </td>
                <td className="num tight-hide">
                  <TxnCount a={a} go={go} />
                </td>
                <td className="num strong">{money(a.balance)}</td>
                <td className="act">
                  <div className="actions">
                    <button type="button" className="btn" onClick={() => setDialog({ kind: 'import', account: a.id })}>
                      Import
                    </button>
                    <button type="button" className="btn" onClick={() => setDialog({ kind: 'opening', bank: a })}>
                      Starting balance
                    </button>
                  </div>
                </td>
              </tr>
            ))}
          </DataTable>
        )}
      </section>
      <p className="note">
        Balance shown = starting balance + every transaction in your books. If it doesn't match your bank, check the
        starting balance or look for a missing or duplicate transaction.
      </p>

      {dialog?.kind === 'add' && (
        <NewBankAccountDialog
          company={company.id}
          defaultDate={booksStart}
          onClose={() => setDialog(null)}
          onDone={() => finished('Account added. Next: import a statement file or connect bank sync.')}
        />
      )}
      {dialog?.kind === 'opening' && (
        <StartingBalanceDialog
          company={company.id}
          bank={dialog.bank}
          defaultDate={booksStart}
          onClose={() => setDialog(null)}
          onDone={() => finished('Starting balance saved.')}
        />
      )}
      {dialog?.kind === 'sync' && (
        <ConnectBankSyncDialog
          company={company.id}
          onClose={() => setDialog(null)}
          onDone={(r) => finished(syncSummary(r))}
        />
      )}
      {dialog?.kind === 'import' && accounts !== null && accounts.length > 0 && (
        <ImportStatementDialog
          company={company.id}
          banks={accounts}
          initial={dialog.account}
          onClose={() => setDialog(null)}
          onDone={(r) => finished(importSummary(r))}
        />
      )}
    </div>
  );
}

const BANK_HEADS = [
  'Account',
  { label: 'Type', className: 'wide-only' },
  { label: 'Status', className: 'wide-only' },
  { label: 'Transactions', className: 'num tight-hide' },
  { label: 'Balance', className: 'num' },
  ACTIONS_HEAD,
];

/** The account's count of transactions, opening them; and how many wait for review. */
function TxnCount({ a, go }: { a: BankAccount; go: ScreenProps['go'] }) {
  return (
    <>
      <button type="button" className="link-btn" onClick={() => go('transactions', { status: 'all', account_id: a.id })}>
        {a.txn_count}
        <span className="tight-only"> transactions</span>
      </button>
      {a.review_count > 0 && <div className="sub">{a.review_count} to review</div>}
    </>
  );
}

/** Synced (and when) or kept by hand. */
function AccountStatus({ a }: { a: BankAccount }) {
  return a.linked ? (
    <span title={a.last_sync ? 'Last synced ' + a.last_sync : undefined}>
      <span className="pill good">Synced</span>
      {a.last_sync ? ' · ' + shortDate(a.last_sync.slice(0, 10)) : ''}
    </span>
  ) : (
    <span className="pill muted">Manual / file import</span>
  );
}

function NewBankAccountDialog({
  company,
  defaultDate,
  onClose,
  onDone,
}: {
  company: string;
  defaultDate: string;
  onClose: () => void;
  onDone: () => void;
}) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState('checking');
  const [institution, setInstitution] = useState('');
  const [last4, setLast4] = useState('');
  const [opening, setOpening] = useState('');
  const [openingDate, setOpeningDate] = useState(() => (defaultDate ? dayBefore(defaultDate) : ''));

  const submit = async () => {
    const args: Record<string, unknown> = { company, name, kind, institution, last4 };
    if (opening !== '') args.opening_balance = opening;
    if (openingDate !== '') args.opening_date = openingDate;
    await callApi('bank.create', args);
    onDone();
  };

  return (
    <FormDialog
      title="Add a bank or card account"
      action="Add account"
      ready={name.trim() !== ''}
      onClose={onClose}
      onSubmit={submit}
    >
      <div className="form">
        <div className="row">
          <label>
            Account name
            <input
              className="field"
              autoFocus
              placeholder="e.g. Business Checking"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <label>
            Type
            <select className="field" value={kind} onChange={(e) => setKind(e.target.value)}>
              <option value="checking">Checking</option>
              <option value="savings">Savings</option>
              <option value="credit_card">Credit card</option>
            </select>
          </label>
        </div>
        <div className="row">
          <label>
            <span>
              Bank <span className="hint">(optional)</span>
            </span>
            <input
              className="field"
              placeholder="e.g. Chase"
              value={institution}
              onChange={(e) => setInstitution(e.target.value)}
            />
          </label>
          <label>
            <span>
              Last 4 digits <span className="hint">(optional)</span>
            </span>
            <input
              className="field"
              inputMode="numeric"
              maxLength={4}
              value={last4}
              onChange={(e) => setLast4(e.target.value.replace(/\D/g, ''))}
            />
          </label>
        </div>
        <div className="row">
          <label>
            {(kind === 'credit_card' ? 'Amount owed' : 'Balance') + ' on start date'}
            <input
              className="field"
              inputMode="decimal"
              placeholder="0.00"
              value={opening}
              onChange={(e) => setOpening(e.target.value)}
            />
          </label>
          <label>
            As of
            <input className="field" type="date" value={openingDate} onChange={(e) => setOpeningDate(e.target.value)} />
          </label>
        </div>
        <p className="hint">Use the ending balance from the statement just before your books start. You can change it later.</p>
      </div>
    </FormDialog>
  );
}

export const EMPTY_BALANCE = 'Enter the starting balance, like 1250.00. If the account was empty, enter 0.';

function StartingBalanceDialog({
  company,
  bank,
  defaultDate,
  onClose,
  onDone,
}: {
  company: string;
  bank: BankAccount;
  defaultDate: string;
  onClose: () => void;
  onDone: () => void;
}) {
  const [amount, setAmount] = useState('');
  const [date, setDate] = useState(() => (defaultDate ? dayBefore(defaultDate) : ''));
  const card = bank.subtype === 'credit_card';
  // A slow lookup fills only the fields the user has not typed in yet.
  const typed = useRef({ amount: false, date: false });

  useEffect(() => {
    let live = true;
    callApi<{ date: string; amount: number } | null>('bank.opening.get', { company, id: bank.id })
      .then((o) => {
        if (!live || o === null || o === undefined) return;
        if (!typed.current.date) setDate(o.date);
        if (!typed.current.amount) setAmount(plainAmount(o.amount));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [company, bank.id]);

  const submit = async () => {
    if (amount.trim() === '') throw EMPTY_BALANCE;
    await callApi('bank.opening', { company, id: bank.id, amount, date });
    onDone();
  };

  return (
    <FormDialog
      title={
        <>
          Starting balance · <bdi>{bank.name}</bdi>
        </>
      }
      action="Save"
      ready={date !== ''}
      onClose={onClose}
      onSubmit={submit}
    >
      <p>The balance on the day before your first transaction in this app, from your bank statement.</p>
      <div className="form">
        <label>
          {card ? 'Amount owed (negative if in credit)' : 'Balance (negative if overdrawn)'}
          <input
            className="field"
            autoFocus
            inputMode="decimal"
            placeholder="0.00"
            value={amount}
            onChange={(e) => {
              typed.current.amount = true;
              setAmount(e.target.value);
            }}
          />
        </label>
        <label>
          As of
          <input
            className="field"
            type="date"
            value={date}
            onChange={(e) => {
              typed.current.date = true;
              setDate(e.target.value);
            }}
          />
        </label>
      </div>
    </FormDialog>
  );
}

function ConnectBankSyncDialog({
  company,
  onClose,
  onDone,
}: {
  company: string;
  onClose: () => void;
  onDone: (r: SyncResult) => void;
}) {
  const [token, setToken] = useState('');
  const submit = async () => {
    const r = await callApi<SyncResult>('sync.connect', { company, token });
    onDone(r);
  };
  return (
    <FormDialog
      title="Connect your banks (read-only)"
      action="Connect and sync"
      busyAction="Connecting… this can take a minute"
      ready={token.trim() !== ''}
      onClose={onClose}
      onSubmit={submit}
    >
      <p>
        We use <strong>SimpleFIN Bridge</strong>, a read-only bank connection service (about $15 a year, paid directly to
        them). It can see transactions but can never move money.
      </p>
      <ol className="connect-steps">
        <li>
          Go to <strong>bridge.simplefin.org</strong> and create an account.
        </li>
        <li>Add your banks and credit cards there.</li>
        <li>
          Click <strong>New connection</strong> (under Apps) and copy the <strong>setup token</strong>.
        </li>
        <li>Paste it below. You only do this once.</li>
      </ol>
      <div className="form">
        <label>
          Setup token
          <textarea
            className="field"
            placeholder="Paste your SimpleFIN setup token"
            spellCheck={false}
            value={token}
            onChange={(e) => setToken(e.target.value)}
          />
        </label>
      </div>
      <p className="note">
        The connection key is stored in {isLinux ? 'your system keyring' : "your Mac's Keychain"}. Your transactions come
        straight to this {machineWord}. Your bank passwords never touch this app.
      </p>
    </FormDialog>
  );
}
