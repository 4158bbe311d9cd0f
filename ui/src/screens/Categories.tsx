import { useCallback, useEffect, useState } from 'react';
import { callApi, errorText } from '../api';
import type { ScreenProps } from '../screenProps';
import { CategoryPicker, type Account } from '../widgets/CategoryPicker';
import { Icon } from '../widgets/Icon';
import { Loading } from '../widgets/Loading';
import { useToast } from '../widgets/Toast';
import {
  CATEGORY_KINDS,
  CATEGORY_SECTIONS,
  directionLabel,
  isProtected,
  ruleSavedText,
  sectionAccounts,
} from './categoryRules';
import { FormDialog } from './FormDialog';
import { ACTIONS_HEAD, DataTable, Tabs, useDialog, useNewest } from './shared';
import './screens.css';

interface Rule {
  id: number;
  match_text: string;
  direction: string;
  category_id: number;
  category: string;
}

type Dialog = { kind: 'category' } | { kind: 'rule' } | { kind: 'rename'; account: Account };

const RULE_HEADS = ['When the description contains', 'Money', 'File under', ACTIONS_HEAD];

/** The chart of categories and the filing rules. */
export function CategoriesScreen({ company, version, bump }: ScreenProps) {
  const showToast = useToast();
  const [tab, setTab] = useState<'categories' | 'rules'>('categories');
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [writing, setWriting] = useState(false);
  const newest = useNewest();
  const [dialog, setDialog, done] = useDialog<Dialog>(bump);

  const load = useCallback(() => {
    const current = newest();
    return Promise.all([
      callApi<Account[]>('accounts.list', { company: company.id })
        .then((a) => current() && setAccounts(Array.isArray(a) ? a : []))
        .catch((e) => current() && showToast(errorText(e))),
      callApi<Rule[]>('rules.list', { company: company.id })
        .then((r) => current() && setRules(Array.isArray(r) ? r : []))
        .catch((e) => current() && showToast(errorText(e))),
    ]);
  }, [company.id, showToast, newest]);

  useEffect(() => {
    load();
  }, [load, version]);

  // The buttons stay disabled until the list shows the change, so a second
  // press cannot act on what is already gone.
  const change = async (cmd: string, args: Record<string, unknown>, message: string) => {
    setWriting(true);
    try {
      await callApi(cmd, { company: company.id, ...args });
      showToast(message);
      bump();
      await load();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setWriting(false);
    }
  };

  const ruleCount = rules?.length ?? 0;

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h1>Categories</h1>
          <p>Keep it short. Fewer categories make for clearer reports.</p>
        </div>
        <div className="actions">
          {tab === 'categories' ? (
            <button type="button" className="btn btn-primary" onClick={() => setDialog({ kind: 'category' })}>
              <Icon name="plus" size={16} />
              New category
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary"
              onClick={() => {
                if (accounts !== null) setDialog({ kind: 'rule' });
              }}
            >
              <Icon name="plus" size={16} />
              New rule
            </button>
          )}
        </div>
      </div>

      <Tabs
        tabs={[
          { key: 'categories', label: 'Categories' },
          { key: 'rules', label: 'Rules', count: ruleCount > 0 ? ruleCount : undefined },
        ]}
        value={tab}
        onChange={setTab}
      />

      {tab === 'categories' ? (
        accounts === null ? (
          <Loading />
        ) : (
          <>
            <label className="check">
              <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
              Show hidden categories
            </label>
            {CATEGORY_SECTIONS.map((s) => {
              const list = sectionAccounts(accounts, s, showHidden);
              if (list.length === 0) return null;
              return (
                <section className="card" key={s.key} aria-label={s.label}>
                  <div className="card-head">
                    <div className="group-label">
                      <h2>{s.label}</h2>
                      <small>{s.term}</small>
                    </div>
                    <span className="meta">{s.help}</span>
                  </div>
                  <DataTable className="cats">
                    {list.map((a) => (
                      <tr key={a.id} className={a.archived ? 'excluded' : undefined}>
                        <td className="sub code">
                          {a.code}
                        </td>
                        <td>
                          <strong>
                            <bdi>{a.name}</bdi>
                          </strong>
                          {a.subtype === 'uncat' && <span className="sub"> · holds anything not sorted yet</span>}
                        </td>
                        <td className="sub use">{a.used ? a.used + ' entries' : 'Unused'}</td>
                        <td className="num acts">
                          {!isProtected(a) && (
                            <div className="actions end">
                              <button
                                type="button"
                                className="btn btn-ghost"
                                onClick={() => setDialog({ kind: 'rename', account: a })}
                              >
                                Rename
                              </button>
                              {a.archived ? (
                                <button
                                  type="button"
                                  className="btn btn-ghost"
                                  disabled={writing}
                                  onClick={() =>
                                    change('accounts.update', { id: a.id, archived: false }, 'Category restored.')
                                  }
                                >
                                  Show
                                </button>
                              ) : (
                                <button
                                  type="button"
                                  className="btn btn-ghost"
                                  disabled={writing}
                                  onClick={() =>
                                    change(
                                      'accounts.update',
                                      { id: a.id, archived: true },
                                      'Category hidden. Past transactions keep it.',
                                    )
                                  }
                                >
                                  Hide
                                </button>
                              )}
                            </div>
                          )}
                        </td>
                      </tr>
                    ))}
                  </DataTable>
                </section>
              );
            })}
          </>
        )
      ) : rules === null ? (
        <Loading />
      ) : rules.length === 0 ? (
        <div className="card">
          <div className="empty">
            <strong>No rules yet</strong>
            <p>
              Rules file transactions automatically, like "anything containing <em>adobe</em> goes to Software &amp;
              subscriptions". The easiest way to make one is the "Always file…" button that appears after you
              categorize something.
            </p>
          </div>
        </div>
      ) : (
        <section className="card" aria-label="Rules">
          <DataTable heads={RULE_HEADS}>
            {rules.map((r) => (
              <tr key={r.id}>
                <td>
                  <strong>
                    {'\u201c'}
                    <bdi>{r.match_text}</bdi>
                    {'\u201d'}
                  </strong>
                </td>
                <td>{directionLabel(r.direction)}</td>
                <td>
                  <bdi>{r.category}</bdi>
                </td>
                <td className="num">
                  <button
                    type="button"
                    className="btn btn-ghost"
                    disabled={writing}
                    onClick={() => change('rules.delete', { id: r.id }, 'Rule deleted.')}
                  >
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </DataTable>
        </section>
      )}

      {dialog?.kind === 'category' && (
        <NewCategoryDialog company={company.id} onClose={() => setDialog(null)} onDone={() => done('Category added.')} />
      )}
      {dialog?.kind === 'rename' && (
        <RenameDialog
          company={company.id}
          account={dialog.account}
          onClose={() => setDialog(null)}
          onDone={() => done('Renamed.')}
        />
      )}
      {dialog?.kind === 'rule' && accounts !== null && (
        <NewRuleDialog
          company={company.id}
          accounts={accounts}
          onClose={() => setDialog(null)}
          onDone={(n) => done(ruleSavedText(n))}
        />
      )}
    </div>
  );
}

function NewCategoryDialog({ company, onClose, onDone }: { company: string; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState('expense');
  const submit = async () => {
    const k = CATEGORY_KINDS.find((c) => c.value === kind) ?? CATEGORY_KINDS[2];
    const args: Record<string, unknown> = { company, name, type: k.type };
    if (k.subtype) args.subtype = k.subtype;
    await callApi('accounts.create', args);
    onDone();
  };
  return (
    <FormDialog title="New category" action="Add" ready={name.trim() !== ''} onClose={onClose} onSubmit={submit}>
      <div className="form">
        <label>
          Name
          <input
            className="field"
            autoFocus
            placeholder="e.g. Gate repairs"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label>
          Kind
          <select className="field" value={kind} onChange={(e) => setKind(e.target.value)}>
            {CATEGORY_KINDS.map((k) => (
              <option key={k.value} value={k.value}>
                {k.label + ': ' + k.help}
              </option>
            ))}
          </select>
        </label>
      </div>
    </FormDialog>
  );
}

function RenameDialog({
  company,
  account,
  onClose,
  onDone,
}: {
  company: string;
  account: Account;
  onClose: () => void;
  onDone: () => void;
}) {
  const [name, setName] = useState(account.name);
  const submit = async () => {
    await callApi('accounts.update', { company, id: account.id, name });
    onDone();
  };
  return (
    <FormDialog title="Rename category" action="Save" ready={name.trim() !== ''} onClose={onClose} onSubmit={submit}>
      <div className="form">
        <label>
          Name
          <input className="field" autoFocus value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      </div>
    </FormDialog>
  );
}

function NewRuleDialog({
  company,
  accounts,
  onClose,
  onDone,
}: {
  company: string;
  accounts: Account[];
  onClose: () => void;
  onDone: (alsoFiled: number) => void;
}) {
  const [text, setText] = useState('');
  const [direction, setDirection] = useState('any');
  const [categoryId, setCategoryId] = useState<number | null>(null);
  const submit = async () => {
    const r = await callApi<{ also_filed?: number }>('rules.create', {
      company,
      match_text: text,
      direction,
      category_id: categoryId,
    });
    onDone(typeof r?.also_filed === 'number' ? r.also_filed : 0);
  };
  return (
    <FormDialog
      title="New rule"
      action="Save rule"
      ready={text.trim().length >= 2 && categoryId !== null}
      onClose={onClose}
      onSubmit={submit}
    >
      <div className="form">
        <label>
          When the description contains
          <input
            className="field"
            autoFocus
            placeholder="e.g. home depot"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </label>
        <label>
          And the money is
          <select className="field" value={direction} onChange={(e) => setDirection(e.target.value)}>
            <option value="any">In or out</option>
            <option value="out">Going out (spending)</option>
            <option value="in">Coming in</option>
          </select>
        </label>
        <div className="label-like">
          <span>File it under</span>
          <CategoryPicker
            accounts={accounts}
            value={categoryId}
            amount={direction === 'in' ? 1 : -1}
            onPick={(id) => setCategoryId(id)}
          />
        </div>
        <p className="note">Rules are applied automatically to new transactions and to anything still waiting for review.</p>
      </div>
    </FormDialog>
  );
}
