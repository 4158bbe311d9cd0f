import { useEffect, useState } from 'react';
import { callApi, errorText, exampleHome, isLinux, machineWord } from './api';
import { backupTime, toYmd } from './format';
import type { CompanyMeta } from './screenProps';
import { enterSubmits } from './widgets/keys';

type Mode = 'sample' | 'real' | 'restore';

/** First run and "+ Add a company": a sample company, one's own, or a restore. */
export function WelcomeScreen({
  first,
  onCreated,
  onCancel,
}: {
  first: boolean;
  onCreated: (c: CompanyMeta) => void;
  onCancel?: () => void;
}) {
  const [mode, setMode] = useState<Mode>(first ? 'sample' : 'real');
  const [name, setName] = useState('');
  const [industry, setIndustry] = useState('general');
  const [booksStart, setBooksStart] = useState(() => toYmd(new Date(new Date().getFullYear(), 0, 1)));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const create = async () => {
    setError('');
    setBusy(true);
    const args =
      mode === 'sample'
        ? { name: 'Harbor Storage (sample)', industry: 'self_storage', sample: true }
        : { name, industry, books_start: booksStart };
    try {
      const meta = await callApi<CompanyMeta>('companies.create', args);
      onCreated(meta); // busy stays on: the shell replaces this screen
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  const disabled = busy || (mode === 'real' && name.trim() === '');

  return (
    <main className="welcome">
      <div className="welcome-card">
        <div className="logo">
          <span className="logo-mark" aria-hidden="true">
            T
          </span>
          <span>Tallowmere</span>
        </div>
        <div>
          <h1>{first ? 'Welcome. Let’s set up your books.' : 'Add a company'}</h1>
          <p className="lead">
            Each company gets its own encrypted books on this {machineWord}. You can add more companies any time.
          </p>
        </div>
        <div className="choice" role="group" aria-label="How to start">
          <button type="button" aria-pressed={mode === 'real'} onClick={() => setMode('real')}>
            <strong>Set up my company</strong>
            <small>Start fresh, then connect your bank or import a file.</small>
          </button>
          <button type="button" aria-pressed={mode === 'sample'} onClick={() => setMode('sample')}>
            <strong>Explore with a sample company</strong>
            <small>Six months of realistic self-storage books. Delete it any time in Settings.</small>
          </button>
        </div>
        {mode === 'restore' ? (
          <RestorePanel onRestored={onCreated} onBack={() => setMode(first ? 'sample' : 'real')} onCancel={onCancel} />
        ) : (
          <>
            {mode === 'real' && (
              <div
                className="form"
                onKeyDown={enterSubmits(() => {
                  if (!disabled) create();
                })}
              >
                <label>
                  Company name
                  <input
                    className="field"
                    autoFocus
                    placeholder="e.g. Harbor Storage LLC"
                    value={name}
                    onChange={(e) => setName(e.target.value)}
                  />
                </label>
                <div className="row">
                  <label>
                    Type of business
                    <select className="field" value={industry} onChange={(e) => setIndustry(e.target.value)}>
                      <option value="general">General small business</option>
                      <option value="self_storage">Self-storage</option>
                    </select>
                  </label>
                  <label>
                    Books start on
                    <input
                      className="field"
                      type="date"
                      value={booksStart}
                      onChange={(e) => setBooksStart(e.target.value)}
                    />
                  </label>
                </div>
                <p className="hint">
                  {
                    "Pick the date you want your records to begin, usually January 1 of this year. You'll enter your bank balances as of that date."
                  }
                </p>
              </div>
            )}
            {error && (
              <p className="error" role="alert">
                {error}
              </p>
            )}
            <div className="actions end">
              {onCancel && (
                <button type="button" className="btn btn-lg" onClick={onCancel}>
                  Cancel
                </button>
              )}
              <button type="button" className="btn btn-lg btn-primary" disabled={disabled} onClick={create}>
                {busy ? 'Setting up…' : mode === 'sample' ? 'Open the sample company' : 'Create company'}
              </button>
            </div>
            <p className="center small">
              Moving to a new {machineWord}?{' '}
              <button
                type="button"
                className="link-btn"
                onClick={() => {
                  setError('');
                  setMode('restore');
                }}
              >
                Restore from a backup
              </button>
            </p>
          </>
        )}
      </div>
    </main>
  );
}

interface Older {
  path: string;
  made: string;
}

interface Found {
  path: string;
  company: string;
  made: string;
  /** The company's other backups, newest first. */
  older?: Older[];
}

/** Finds encrypted backups in a folder with the recovery key and restores one. */
export function RestorePanel({
  onRestored,
  onBack,
  onCancel,
}: {
  onRestored: (c: CompanyMeta) => void;
  onBack: () => void;
  onCancel?: () => void;
}) {
  // What the user typed (null until they are in the field), and the folder suggested meanwhile:
  // a suggestion answered late never replaces or runs into what they type.
  const [typed, setTyped] = useState<string | null>(null);
  const [suggested, setSuggested] = useState('');
  const folder = typed ?? suggested;
  const [key, setKey] = useState('');
  const [found, setFound] = useState<Found[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null); // null, "find", or the path being restored
  const [error, setError] = useState('');
  // The found backups whose older backups are on show, by path.
  const [opened, setOpened] = useState<string[]>([]);
  const toggleOlder = (path: string) =>
    setOpened((o) => (o.includes(path) ? o.filter((p) => p !== path) : [...o, path]));

  useEffect(() => {
    let live = true;
    callApi<{ folder?: unknown; destinations?: unknown }>('backup.status')
      .then((st) => {
        const dests = Array.isArray(st?.destinations) ? (st.destinations as { id?: unknown; path?: unknown }[]) : [];
        // Linux has no iCloud Drive: there the Dropbox folder is the likely place.
        const cloud = dests.find((d) => d && d.id === (isLinux ? 'dropbox' : 'icloud'));
        const path =
          typeof st?.folder === 'string' && st.folder !== ''
            ? st.folder
            : typeof cloud?.path === 'string'
              ? cloud.path
              : '';
        if (live && path) setSuggested(path);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const canFind = busy === null && folder.trim().startsWith('/') && key.trim() !== '';
  const restoring = busy !== null && busy !== 'find';

  const find = async () => {
    if (!canFind) return;
    setBusy('find');
    setError('');
    setFound(null);
    setOpened([]);
    try {
      setFound(await callApi<Found[]>('backup.find', { folder: folder.trim(), key: key.trim() }));
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(null);
  };

  // `newest` is the found backup the restored one belongs to: when it fails, that company's
  // older backups are shown, since a damaged newest one leaves them to choose.
  const restore = async (path: string, newest: Found) => {
    setBusy(path);
    setError('');
    try {
      onRestored(await callApi<CompanyMeta>('backup.restore', { path, key: key.trim() }));
    } catch (e) {
      setError(errorText(e));
      setBusy(null);
      if ((newest.older ?? []).length > 0) setOpened((o) => (o.includes(newest.path) ? o : [...o, newest.path]));
    }
  };

  const restoreButton = (path: string, newest: Found, className: string) => (
    <button type="button" className={className} disabled={busy !== null} onClick={() => restore(path, newest)}>
      {busy === path ? 'Restoring…' : 'Restore'}
    </button>
  );

  return (
    <div className="restore">
      <div>
        <h2>Restore from a backup</h2>
        <p className="lead">
          Choose the folder your backups are in and enter the recovery key you wrote down when you turned backups on.
        </p>
      </div>
      <div className="form" onKeyDown={enterSubmits(find)}>
        <label>
          Backup folder
          <input
            className="field"
            spellCheck={false}
            placeholder={exampleHome + (isLinux ? '/Dropbox/…' : '/Library/Mobile Documents/…')}
            value={folder}
            onFocus={(e) => {
              if (typed === null) setTyped(e.target.value);
            }}
            onChange={(e) => {
              setTyped(e.target.value);
              setFound(null);
            }}
          />
        </label>
        <label>
          Recovery key
          <input
            className="field mono"
            spellCheck={false}
            autoComplete="off"
            autoFocus
            value={key}
            onChange={(e) => {
              setKey(e.target.value);
              setFound(null);
            }}
          />
        </label>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {found !== null &&
        (found.length === 0 ? (
          <p className="note">No backups found in that folder.</p>
        ) : (
          <ul className="found-list" aria-label="Backups found">
            {found.map((b) => (
              <li className="found-row" key={b.path}>
                <div>
                  <strong>{b.company}</strong>
                  <div className="sub">Backed up {backupTime(b.made)}</div>
                </div>
                {restoreButton(b.path, b, 'btn btn-primary')}
                {(b.older ?? []).length > 0 && (
                  <div className="found-older">
                    <button
                      type="button"
                      className="link-btn"
                      aria-expanded={opened.includes(b.path)}
                      onClick={() => toggleOlder(b.path)}
                    >
                      Older backups ({(b.older ?? []).length})
                    </button>
                    {opened.includes(b.path) && (
                      <ul aria-label={'Older backups of ' + b.company}>
                        {(b.older ?? []).map((o) => (
                          <li key={o.path}>
                            <span className="sub">Backed up {backupTime(o.made)}</span>
                            {restoreButton(o.path, b, 'btn')}
                          </li>
                        ))}
                      </ul>
                    )}
                  </div>
                )}
              </li>
            ))}
          </ul>
        ))}
      <div className="actions spread">
        <button type="button" className="link-btn" disabled={restoring} onClick={onBack}>
          Back
        </button>
        <div className="actions">
          {onCancel && (
            <button type="button" className="btn btn-lg" onClick={onCancel}>
              Cancel
            </button>
          )}
          <button
            type="button"
            className={'btn btn-lg' + (found && found.length > 0 ? '' : ' btn-primary')}
            disabled={!canFind}
            onClick={find}
          >
            {busy === 'find' ? 'Looking…' : 'Find backups'}
          </button>
        </div>
      </div>
    </div>
  );
}
