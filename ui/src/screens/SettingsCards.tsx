import { useEffect, useId, useState } from 'react';
import { callApi, errorText, exampleHome, isLinux, keyStore, machineWord, pickFolder } from '../api';
import { backupTime } from '../format';
import { Icon } from '../widgets/Icon';
import { Modal } from '../widgets/Modal';
import { useToast } from '../widgets/Toast';

export interface StripeSettings {
  stripe: boolean;
  stripe_account: string;
  stripe_test_mode: boolean;
}

/**
 * A card's commands, one at a time: busy while one runs, its failure kept for
 * the card's error line.
 */
function useCardCommand() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = <T,>(call: () => Promise<T>, done: (answer: T) => void) => {
    setError(null);
    setBusy(true);
    call()
      .then(done)
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  return { busy, error, setError, run };
}

/** The card's failure sentence, when there is one. */
function ErrorLine({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <p className="error" role="alert">
      {error}
    </p>
  );
}

/** A key typed out of sight and sent with its button or Enter; the button waits for a key. */
function SecretKeyField({
  label,
  placeholder,
  value,
  onChange,
  busy,
  action,
  onSubmit,
}: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  busy: boolean;
  action: string;
  onSubmit: () => void;
}) {
  // Named by the label alone, not by the button beside it.
  const labelId = useId();
  return (
    <label>
      <span id={labelId}>{label}</span>
      <div className="pay-link">
        <input
          aria-labelledby={labelId}
          className="field"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              onSubmit();
            }
          }}
        />
        <button type="button" className="btn btn-primary" disabled={busy || value.trim() === ''} onClick={onSubmit}>
          {action}
        </button>
      </div>
    </label>
  );
}

/** Connects and disconnects the company's card-payment account. */
export function OnlinePaymentsCard({
  company,
  s,
  onChange,
}: {
  company: string;
  s: StripeSettings;
  onChange: (changed: StripeSettings) => void;
}) {
  const toast = useToast();
  const [key, setKey] = useState('');
  const { busy, error, run } = useCardCommand();

  const connect = () => {
    if (busy || key.trim() === '') return;
    run(
      () => callApi<{ name: string; test_mode: boolean }>('stripe.connect', { company, key: key.trim() }),
      (r) => {
        setKey('');
        onChange({ stripe: true, stripe_account: r.name, stripe_test_mode: r.test_mode === true });
        toast('Connected to ' + r.name + '.');
      },
    );
  };
  const disconnect = () =>
    run(
      () => callApi('stripe.disconnect', { company }),
      () => {
        onChange({ stripe: false, stripe_account: '', stripe_test_mode: false });
        toast('Stripe disconnected.');
      },
    );

  return (
    <div className="card">
      <div className="card-head">
        <h2>Online payments</h2>
        <span className="meta">Stripe</span>
      </div>
      <div className="card-body form">
        {s.stripe ? (
          <>
            <div className="toolbar">
              <div className="status-line">
                <Icon name="card" />
                <span>
                  Connected to <strong>{s.stripe_account || 'Stripe'}</strong>
                </span>
                {s.stripe_test_mode && <span className="pill warn">Test mode</span>}
              </div>
              <button type="button" className="btn" disabled={busy} onClick={disconnect}>
                {busy ? 'Disconnecting…' : 'Disconnect'}
              </button>
            </div>
            <p className="hint note">
              Customers can pay your invoices by card, debit card or ACH. Payments go straight to your own Stripe account.
              We never hold your money.
            </p>
          </>
        ) : (
          <>
            <p className="explain">
              Let customers pay your invoices by card, debit card or ACH. Payments go straight to your own Stripe account,
              and we never hold your money. Stripe's fees are recorded for you.
            </p>
            <SecretKeyField
              label="Stripe secret key"
              placeholder="sk_live_… or rk_live_…"
              value={key}
              onChange={setKey}
              busy={busy}
              action={busy ? 'Connecting…' : 'Connect'}
              onSubmit={connect}
            />
            <p className="note">
              Find it in your Stripe Dashboard → Developers → API keys. A restricted key with access to Prices, Payment
              Links, Checkout Sessions and Payouts works too. For ACH, turn on "ACH Direct Debit" in Stripe. The key is
              stored in {keyStore}.
            </p>
          </>
        )}
        <ErrorLine error={error} />
      </div>
    </div>
  );
}

/** Stores and removes the assistant's key (one for all companies). */
export function AssistantKeyCard() {
  const toast = useToast();
  const [connected, setConnected] = useState<boolean | null>(null);
  const [key, setKey] = useState('');
  const { busy, error, setError, run } = useCardCommand();

  useEffect(() => {
    callApi<{ connected: boolean }>('assistant.status')
      .then((r) => setConnected(r?.connected === true))
      .catch((e) => setError(errorText(e)));
  }, []);

  const save = () => {
    if (busy || key.trim() === '') return;
    run(
      () => callApi('assistant.setKey', { key: key.trim() }),
      () => {
        setKey('');
        setConnected(true);
        toast('Saved. Orvo is ready for your questions.');
      },
    );
  };
  const remove = () =>
    run(
      () => callApi('assistant.clearKey'),
      () => {
        setConnected(false);
        toast('Key removed.');
      },
    );

  const known = connected !== null || error !== null;
  return (
    <div className="card">
      <div className="card-head">
        <h2>Ask Orvo</h2>
        <span className="meta">Uses Claude · All companies</span>
      </div>
      <div className="card-body form">
        {!known && <p className="note">Checking…</p>}
        {connected === true && (
          <div className="toolbar">
            <div className="status-line">
              <Icon name="chat" />
              <strong>Connected</strong>
            </div>
            <button type="button" className="btn" disabled={busy} onClick={remove}>
              {busy ? 'Removing…' : 'Remove key'}
            </button>
          </div>
        )}
        {known && (
          <p className={connected === true ? 'note' : 'explain'}>
            Each question goes to Claude with only the totals needed for that one answer. Never your account numbers or
            your full ledger, and nothing is kept afterward.
            {connected !== true && ` Your key is stored in ${keyStore}.`}
          </p>
        )}
        {connected === false && (
          <SecretKeyField
            label="Claude API key"
            placeholder="sk-ant-…"
            value={key}
            onChange={setKey}
            busy={busy}
            action={busy ? 'Saving…' : 'Save'}
            onSubmit={save}
          />
        )}
        <ErrorLine error={error} />
      </div>
    </div>
  );
}

/** Shows the backup recovery key; right after setup it must be acknowledged first. */
export function RecoveryKeyDialog({ value, confirm, onClose }: { value: string; confirm: boolean; onClose: () => void }) {
  const [acknowledged, setAcknowledged] = useState(!confirm);
  const [copied, setCopied] = useState(false);
  const close = () => {
    if (acknowledged) onClose();
  };
  const copy = () => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(value))
      .then(() => setCopied(true))
      .catch(() => {});
  };
  return (
    <Modal
      title="Your recovery key"
      onClose={close}
      footer={
        <button type="button" className="btn btn-primary" disabled={!acknowledged} onClick={onClose}>
          Done
        </button>
      }
    >
      <p>
        You need this key to open your backups on a new {machineWord}. Write it down and keep it somewhere safe, like a
        password manager.
      </p>
      <div className="recovery-key toolbar">
        <code>{value}</code>
        <button type="button" className="btn" onClick={copy}>
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      <div className="banner warn">
        <Icon name="alert" />
        <div>
          <strong>If you lose this {machineWord} and this key, your backups can't be opened.</strong> No one can recover it
          for you.
        </div>
      </div>
      {confirm && (
        <label className="check">
          <input type="checkbox" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} />I wrote this
          down somewhere safe
        </label>
      )}
    </Modal>
  );
}

interface BackupStatus {
  enabled: boolean;
  folder: string | null;
  last_backup: string | null;
  last_error: string | null;
  destinations: { id: string; label: string; path: string }[];
}

type Action = null | 'run' | 'setup' | 'key' | 'off';

/** Sets up, runs, shows and turns off the encrypted backups of every company. */
export function BackupsCard() {
  const folderLabel = useId();
  const folderHint = useId();
  const toast = useToast();
  const [status, setStatus] = useState<BackupStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [action, setAction] = useState<Action>(null);
  const [folderOpen, setFolderOpen] = useState(false);
  const [folder, setFolder] = useState('');
  const [shown, setShown] = useState<{ key: string; confirm: boolean } | null>(null);

  const load = () =>
    callApi<BackupStatus>('backup.status')
      .then((s) => {
        setStatus(s);
        setLoadError(null);
      })
      .catch((e) => setLoadError(errorText(e)));

  useEffect(() => {
    load();
  }, []);

  // Opening the folder field also opens the desktop's folder chooser; a
  // folder chosen there fills the field, and typing stays possible.
  const chooseFolder = () => {
    if (folderOpen) return setFolderOpen(false);
    setFolderOpen(true);
    pickFolder()
      .then((path) => {
        if (path !== null) setFolder(path);
      })
      .catch((e) => toast(errorText(e)));
  };

  const runNow = async () => {
    setAction('run');
    try {
      const r = await callApi<{ companies: number }>('backup.run');
      toast('Backed up ' + r.companies + ' ' + (r.companies === 1 ? 'company' : 'companies') + '.');
    } catch (e) {
      toast(errorText(e));
    }
    await load();
    setAction(null);
  };

  const setup = async (path: string) => {
    setAction('setup');
    try {
      const r = await callApi<{ recovery_key: string }>('backup.setup', { folder: path.trim() });
      setShown({ key: r.recovery_key, confirm: true });
      setFolderOpen(false);
      setFolder('');
      await load();
      setAction(null);
      await runNow();
    } catch (e) {
      toast(errorText(e));
      setAction(null);
    }
  };

  const showKey = () => {
    setAction('key');
    callApi<{ recovery_key: string }>('backup.recoveryKey')
      .then((r) => setShown({ key: r.recovery_key, confirm: false }))
      .catch((e) => toast(errorText(e)))
      .finally(() => setAction(null));
  };

  const turnOff = async () => {
    setAction('off');
    try {
      await callApi('backup.off');
      toast('Backups turned off. Backups already made stay in their folder.');
    } catch (e) {
      toast(errorText(e));
    }
    await load();
    setAction(null);
  };

  const busy = action !== null;
  let body: React.ReactNode;
  if (!status) {
    body = loadError !== null ? <p className="error">{loadError}</p> : <p className="note">Loading…</p>;
  } else if (status.enabled) {
    body = (
      <>
        <div className="status-line">
          <Icon name="cloud" />
          <span>
            <strong>Backing up daily</strong> to <code>{status.folder}</code>
          </span>
        </div>
        <p className="note">Last backup: {status.last_backup ? backupTime(status.last_backup) : 'Not yet'}</p>
        {status.last_error && (
          <div className="banner bad">
            <Icon name="alert" />
            <div>The last backup didn't finish: {status.last_error}</div>
          </div>
        )}
        <div className="actions">
          <button type="button" className="btn btn-primary" disabled={busy} onClick={runNow}>
            {action === 'run' ? 'Backing up…' : 'Back up now'}
          </button>
          <button type="button" className="btn" disabled={busy} onClick={showKey}>
            <Icon name="lock" />
            {action === 'key' ? 'Opening…' : 'Show recovery key'}
          </button>
          <button type="button" className="btn" disabled={busy} onClick={turnOff}>
            {action === 'off' ? 'Turning off…' : 'Turn off'}
          </button>
        </div>
      </>
    );
  } else {
    const folderOk = folder.trim().startsWith('/');
    body = (
      <>
        <p className="explain">
          Keep an encrypted copy of every company in {isLinux ? 'your Dropbox folder or any folder you sync' : 'iCloud Drive or Dropbox'},
          updated daily. It's locked with a recovery key only you hold. Not even Tallowmere can open it.
        </p>
        <div className="actions">
          {(status.destinations ?? []).map((d) => (
            <button key={d.id} type="button" className="btn btn-primary" disabled={busy} onClick={() => setup(d.path)}>
              <Icon name="cloud" />
              Back up to {d.label}
            </button>
          ))}
          <button
            type="button"
            className="btn"
            disabled={busy}
            aria-expanded={folderOpen}
            onClick={chooseFolder}
          >
            Another folder…
          </button>
        </div>
        {folderOpen && (
          <label>
            <span id={folderLabel}>Folder</span>
            <div className="pay-link">
              <input
                aria-labelledby={folderLabel}
                aria-describedby={folderHint}
                className="field"
                spellCheck={false}
                autoFocus
                placeholder={exampleHome + '/Backups'}
                value={folder}
                onChange={(e) => setFolder(e.target.value)}
              />
              <button type="button" className="btn btn-primary" disabled={busy || !folderOk} onClick={() => setup(folder)}>
                {action === 'setup' ? 'Setting up…' : 'Back up here'}
              </button>
            </div>
            <span className="hint" id={folderHint}>
              The full path to a folder on this {machineWord}, starting with /.
            </span>
          </label>
        )}
        {action === 'setup' && <p className="note">Setting up…</p>}
      </>
    );
  }

  return (
    <div className="card">
      <div className="card-head">
        <h2>Encrypted backups</h2>
        <span className="meta">All companies</span>
      </div>
      <div className="card-body form">{body}</div>
      {shown && <RecoveryKeyDialog value={shown.key} confirm={shown.confirm} onClose={() => setShown(null)} />}
    </div>
  );
}
