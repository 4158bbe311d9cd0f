import { useCallback, useEffect, useRef, useState } from 'react';
import { askKeyringAgain, callApi, errorText, machineWord, refreshStatus } from './api';
import { DoubleCheckDialog } from './DoubleCheckDialog';
import { holdHistory } from './history';
import { startPage } from './nav';
import { NAV, SCREENS, type CompanyMeta, type PageId, type Params } from './screens';
import { dropStartCalls, firstCall } from './startCalls';
import { readStored, writeStored } from './storage';
import { WelcomeScreen } from './WelcomeScreen';
import { CompanyName } from './widgets/CompanyName';
import { Icon } from './widgets/Icon';
import { ToastHost } from './widgets/Toast';

/**
 * The frame drawn while the company list is on its way, the same as the one
 * index.html holds before the script runs, so the window is never blank.
 */
function StartingShell() {
  return (
    <div className="app" aria-busy="true">
      <aside className="sidebar">
        <div className="logo">
          <span className="logo-mark" aria-hidden="true">
            T
          </span>
          <span>Tallowmere</span>
        </div>
      </aside>
      <main className="main" />
    </div>
  );
}

/** The root of the interface: start-up calls, company choice, sidebar and screens. */
export function App() {
  const [companies, setCompanies] = useState<CompanyMeta[] | null>(null);
  const [selected, setSelected] = useState<string | null>(() => readStored('company'));
  const [all, setAll] = useState(false);
  const [page, setPage] = useState<PageId>(startPage);
  const [params, setParams] = useState<Params>({});
  const [version, setVersion] = useState(0);
  // Counts the trips through go: the Invoices screen starts afresh on each,
  // so its entry leaves an open invoice for the list.
  const [visit, setVisit] = useState(0);
  const [review, setReview] = useState(0);
  const [allReview, setAllReview] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [adding, setAdding] = useState(false);
  const [fatal, setFatal] = useState<string | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const current = companies?.find((c) => c.id === selected) ?? companies?.[0] ?? null;
  const pageRef = useRef(page);
  pageRef.current = page;

  useEffect(() => holdHistory(() => '#' + pageRef.current), []);

  const loadCompanies = (list: Promise<CompanyMeta[]>) => {
    list.then((l) => setCompanies(Array.isArray(l) ? l : [])).catch((e) => setFatal(errorText(e)));
  };

  useEffect(() => {
    loadCompanies(firstCall<CompanyMeta[]>('companies.list'));
    callApi('backup.auto').catch(() => {});
  }, []);

  // The start calls failed with the list, so none of their answers is kept;
  // a keyring whose prompt was turned down asks once more.
  const retry = () => {
    dropStartCalls();
    setFatal(null);
    loadCompanies(askKeyringAgain().then(() => callApi<CompanyMeta[]>('companies.list')));
  };

  // The version a bump raised last asks the status item to refresh too, once
  // the screen that changed and this count have asked for theirs: it reads
  // the books as well, and what is on screen comes first.
  const statusFor = useRef(version);
  useEffect(() => {
    let live = true;
    if (current) {
      firstCall<{ review?: unknown }>('txns.counts', { company: current.id })
        .then((c) => {
          if (live && typeof c?.review === 'number') setReview(c.review);
        })
        .catch(() => {});
    }
    if (statusFor.current !== version) {
      statusFor.current = version;
      refreshStatus();
    }
    return () => {
      live = false;
    };
  }, [current?.id, version]);

  // The first screen has made its calls by now (its effects run before these).
  const listed = companies !== null;
  useEffect(() => {
    if (listed) dropStartCalls();
  }, [listed]);

  // The company shown is the one the next start asks for first.
  useEffect(() => {
    if (current) writeStored('company', current.id);
  }, [current?.id]);

  // In the combined view the logo's mark counts what the header counts: the
  // rows of every company, not only those of the current one.
  const allIds = all && companies ? companies.map((c) => c.id).join('\n') : '';
  useEffect(() => {
    setAllReview(null);
    if (allIds === '') return;
    let live = true;
    Promise.all(allIds.split('\n').map((id) => callApi<{ review?: unknown }>('txns.counts', { company: id })))
      .then((list) => {
        if (live) setAllReview(list.reduce((n, c) => n + (typeof c?.review === 'number' ? c.review : 0), 0));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [allIds, version]);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  const go = useCallback((id: PageId, p: Params = {}) => {
    setPage(id);
    window.history.replaceState(window.history.state, '', '#' + id);
    setParams(p);
    setVisit((n) => n + 1);
    if (id !== 'home') setAll(false);
  }, []);

  // Raises the data version; the status item is refreshed with the count above.
  const bump = useCallback(() => setVersion((v) => v + 1), []);

  const switchTo = (id: string) => {
    setSelected(id);
    writeStored('company', id);
    setAll(false);
    setMenuOpen(false);
    setParams({});
    bump();
  };

  const openCompany = (id: string, p: PageId, ps: Params = {}) => {
    switchTo(id);
    go(p, ps);
  };

  const reloadCompanies = async (): Promise<CompanyMeta[]> => {
    const list = await callApi<CompanyMeta[]>('companies.list');
    const l = Array.isArray(list) ? list : [];
    setCompanies(l);
    return l;
  };

  const onCompaniesChanged = () => {
    reloadCompanies()
      .then((list) => {
        if (current && list.some((c) => c.id === current.id)) return;
        if (list.length > 0) switchTo(list[0].id);
        else setSelected(null);
        go('home');
      })
      .catch(() => {});
  };

  const onCreated = (meta: CompanyMeta) => {
    reloadCompanies()
      .catch(() => {})
      .finally(() => {
        setAdding(false);
        switchTo(meta.id);
        go('home');
      });
  };

  if (fatal !== null) {
    return (
      <main className="welcome">
        <div className="welcome-card">
          <h1>Couldn't open your books</h1>
          <p className="error">{fatal}</p>
          <button type="button" className="btn btn-lg btn-primary" onClick={retry}>
            Try again
          </button>
        </div>
      </main>
    );
  }
  if (companies === null) return <StartingShell />;

  if (companies.length === 0 || adding || !current) {
    const first = companies.length === 0;
    return (
      <ToastHost>
        <DoubleCheckDialog>
          <WelcomeScreen first={first} onCreated={onCreated} onCancel={first ? undefined : () => setAdding(false)} />
        </DoubleCheckDialog>
      </ToastHost>
    );
  }

  const logoDone = (all ? allReview : review) === 0;
  const Screen = SCREENS[page];
  let screenKey = page + ':' + current.id;
  if (page === 'home') screenKey += ':' + all;
  // A screen opened with other parameters (a cleared filter, another drill) starts afresh.
  if (page === 'invoices' || page === 'transactions') screenKey += ':' + JSON.stringify(params);
  if (page === 'invoices') screenKey += ':' + visit;

  return (
    <ToastHost>
      <DoubleCheckDialog>
        <div className="app">
          <aside className="sidebar">
            <div className="logo">
              <span className={'logo-mark' + (logoDone ? ' done' : '')} aria-hidden="true">
                {logoDone ? <Icon name="check" size={16} stroke={2.6} /> : 'T'}
              </span>
              <span>Tallowmere</span>
            </div>
            <div className="company" ref={menuRef}>
              <button
                type="button"
                className="company-btn"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                onClick={() => setMenuOpen((o) => !o)}
              >
                <span className="company-text">
                  <span className="caption">Company</span>
                  <CompanyName
                    name={all ? 'All companies' : current.name}
                    others={all ? [] : companies.map((c) => c.name)}
                  />
                </span>
                <Icon name="chev" size={16} stroke={2} />
              </button>
              {menuOpen && (
                <div className="menu" role="menu">
                  {companies.map((c) => (
                    <button
                      type="button"
                      key={c.id}
                      role="menuitemradio"
                      aria-checked={!all && c.id === current.id}
                      onClick={() => switchTo(c.id)}
                    >
                      <bdi>{c.name}</bdi>
                    </button>
                  ))}
                  {companies.length > 1 && (
                    <button
                      type="button"
                      role="menuitemradio"
                      aria-checked={all}
                      onClick={() => {
                        setAll(true);
                        setPage('home');
                        window.history.replaceState(window.history.state, '', '#home');
                        setParams({});
                        setMenuOpen(false);
                      }}
                    >
                      All companies (combined)
                    </button>
                  )}
                  <div className="sep" role="separator" />
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      setMenuOpen(false);
                      setAdding(true);
                    }}
                  >
                    + Add a company
                  </button>
                </div>
              )}
            </div>
            <nav aria-label="Main">
              <ul className="nav">
                {NAV.map((n) => (
                  <li key={n.id}>
                    <button type="button" aria-current={page === n.id ? 'page' : undefined} onClick={() => go(n.id)}>
                      <Icon name={n.icon} />
                      <span>{n.label}</span>
                      {n.id === 'transactions' && review > 0 && <span className="count">{review}</span>}
                    </button>
                  </li>
                ))}
              </ul>
            </nav>
            <div className="vault">
              <Icon name="lock" size={15} />
              <span>Your books are encrypted and stored only on this {machineWord}.</span>
            </div>
          </aside>
          <main className="main">
            <Screen
              key={screenKey}
              company={current}
              go={go}
              bump={bump}
              version={version}
              params={params}
              all={page === 'home' ? all : undefined}
              onCompaniesChanged={page === 'settings' ? onCompaniesChanged : undefined}
              openCompany={page === 'home' ? openCompany : undefined}
            />
          </main>
        </div>
      </DoubleCheckDialog>
    </ToastHost>
  );
}
