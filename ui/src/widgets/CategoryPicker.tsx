import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from './Icon';

/** One account as accounts.list answers it. */
export interface Account {
  id: number;
  code: string;
  name: string;
  type: string;
  subtype: string;
  is_bank: boolean | number;
  archived: boolean | number;
  used?: number;
}

export type GroupKey = 'run' | 'cogs' | 'income' | 'asset' | 'liability' | 'equity';

export const CATEGORY_GROUPS: ReadonlyArray<{ key: GroupKey; label: string; test: (a: Account) => boolean }> = [
  { key: 'run', label: 'Running the business', test: (a) => a.type === 'expense' && a.subtype !== 'cogs' },
  { key: 'cogs', label: 'Cost to deliver', test: (a) => a.type === 'expense' && a.subtype === 'cogs' },
  { key: 'income', label: 'Money in', test: (a) => a.type === 'income' },
  { key: 'asset', label: 'Transfer to / from account', test: (a) => a.type === 'asset' },
  { key: 'liability', label: 'Cards & loans', test: (a) => a.type === 'liability' },
  { key: 'equity', label: 'Owner (draws & contributions)', test: (a) => a.type === 'equity' },
];

const MONEY_IN_ORDER: GroupKey[] = ['income', 'run', 'cogs', 'asset', 'liability', 'equity'];
const MONEY_OUT_ORDER: GroupKey[] = ['run', 'cogs', 'income', 'asset', 'liability', 'equity'];
const NEVER_LISTED = new Set(['opening', 'retained', 'uncat']);

/** The picker's groups with their entries, in display order. */
export function pickerGroups(
  accounts: Account[],
  opts: { exclude?: number | null; amount?: number | null; search?: string },
): { key: GroupKey; label: string; items: Account[] }[] {
  const order = opts.amount !== undefined && opts.amount !== null && opts.amount > 0 ? MONEY_IN_ORDER : MONEY_OUT_ORDER;
  const q = (opts.search ?? '').trim().toLowerCase();
  return order
    .map((key) => {
      const g = CATEGORY_GROUPS.find((c) => c.key === key)!;
      const items = accounts.filter(
        (a) =>
          g.test(a) &&
          !a.archived &&
          a.id !== opts.exclude &&
          !NEVER_LISTED.has(a.subtype) &&
          (q === '' || a.name.toLowerCase().includes(q)),
      );
      return { key, label: g.label, items };
    })
    .filter((g) => g.items.length > 0);
}

/** Where the pop-up goes in the window: under the button, or over it when there is more room above. */
export function popPlace(
  button: { left: number; top: number; bottom: number },
  win: { width: number; height: number },
): { left: number; top?: number; bottom?: number; maxHeight: number } {
  const margin = 8;
  const gap = 4;
  const width = Math.min(300, win.width - 2 * margin);
  const left = Math.max(margin, Math.min(button.left, win.width - width - margin));
  const below = win.height - button.bottom - gap - margin;
  const above = button.top - gap - margin;
  if (below >= 320 || below >= above) return { left, top: button.bottom + gap, maxHeight: below };
  return { left, bottom: win.height - button.top + gap, maxHeight: above };
}

// Outside dialogs every pop-up opens in one layer that is never removed. In
// the desktop window, removing a fixed element, or the element that has the
// focus, repaints the whole window; a pop-up inside a fixed layer that stays
// only repaints where it was. A dialog keeps its pop-up inside itself, where
// focus and assistive technology stay.
let layer: HTMLElement | null = null;
function pickerLayer(): HTMLElement {
  if (!layer || !layer.isConnected) {
    layer = document.createElement('div');
    layer.className = 'picker-layer';
    document.body.append(layer);
  }
  return layer;
}

// Every picker of a list shares one index of its accounts by id.
const byIdOf = new WeakMap<Account[], Map<number, Account>>();
function accountById(accounts: Account[], id: number | null | undefined): Account | undefined {
  if (id === null || id === undefined) return undefined;
  let m = byIdOf.get(accounts);
  if (!m) byIdOf.set(accounts, (m = new Map(accounts.map((a) => [a.id, a]))));
  return m.get(id);
}

/**
 * A button that opens a searchable list of category accounts. `disabled`, the
 * reason the choice can't be changed, keeps the list shut and is the button's
 * hover text; the button stays a stop of the keyboard, so it can say why.
 */
export function CategoryPicker({
  accounts,
  value,
  label,
  onPick,
  exclude,
  amount,
  disabled,
}: {
  accounts: Account[];
  value?: number | null;
  label?: string | null;
  onPick: (id: number) => void;
  exclude?: number | null;
  amount?: number | null;
  disabled?: string;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const [home, setHome] = useState<HTMLElement | null>(null);
  const [place, setPlace] = useState<ReturnType<typeof popPlace> | null>(null);
  const listId = useId();

  const current = accountById(accounts, value);
  const uncat = !current || current.subtype === 'uncat';
  const text =
    label !== undefined && label !== null ? label : current && current.subtype !== 'uncat' ? current.name : 'Choose a category';

  // The list is built only while it is open: a table holds a picker per row.
  const groups = useMemo(
    () => (open ? pickerGroups(accounts, { exclude, amount, search }) : []),
    [open, accounts, exclude, amount, search],
  );
  const flat = groups.flatMap((g) => g.items);

  // The list goes without its search field keeping the focus (see the layer).
  const close = () => {
    const at = document.activeElement;
    if (at instanceof HTMLElement && pop.current?.contains(at)) at.blur();
    setOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (root.current && !root.current.contains(t) && !pop.current?.contains(t)) close();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  // The pop-up is fixed to the window so no card or table cuts it; it follows
  // its button when anything scrolls.
  useLayoutEffect(() => {
    if (!open) return;
    const follow = () => {
      const r = button.current?.getBoundingClientRect();
      if (r) setPlace(popPlace(r, { width: window.innerWidth, height: window.innerHeight }));
    };
    follow();
    window.addEventListener('resize', follow);
    window.addEventListener('scroll', follow, true);
    return () => {
      window.removeEventListener('resize', follow);
      window.removeEventListener('scroll', follow, true);
    };
  }, [open]);

  const pick = (id: number) => {
    onPick(id);
    close();
    setSearch('');
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setActive((i) => Math.min(i + 1, Math.max(flat.length - 1, 0)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setActive((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (flat[active]) pick(flat[active].id);
    } else if (e.key === 'Escape') {
      // The list closes; an enclosing dialog stays open.
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setOpen(false);
      button.current?.focus();
    }
  };

  let index = -1;
  return (
    <div className="picker" ref={root}>
      <button
        type="button"
        ref={button}
        className={'picker-btn' + (uncat ? ' uncat' : '')}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-disabled={disabled !== undefined || undefined}
        title={disabled}
        onClick={() => {
          if (disabled !== undefined) return;
          // Every opening starts from an empty search.
          if (!open) {
            setSearch('');
            setHome(root.current?.closest('[role="dialog"]') ? null : pickerLayer());
          }
          setOpen(!open);
          setActive(0);
        }}
      >
        <span className="picker-text">{text}</span>
        <Icon name="chev" size={14} stroke={2} />
      </button>
      {open && inLayer(
        home,
        // A named region: outside dialogs the list opens in the layer at the
        // end of the page, outside every other landmark.
        <div className="picker-pop" ref={pop} style={place ?? undefined} role="region" aria-label="Choose a category">
          <input
            className="picker-search"
            autoFocus
            placeholder="Search categories…"
            aria-label="Search categories"
            aria-controls={listId}
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              setActive(0);
            }}
            onKeyDown={onKey}
          />
          <div className="picker-list" id={listId} role="listbox" aria-label="Categories">
            {groups.length === 0 && <p className="note picker-none">No matching category. Add one under Categories.</p>}
            {groups.map((g) => (
              <div className="picker-group" key={g.key} role="group" aria-label={g.label}>
                <div className="picker-group-label">{g.label}</div>
                {g.items.map((a) => {
                  index += 1;
                  const i = index;
                  return (
                    <button
                      type="button"
                      key={a.id}
                      role="option"
                      aria-selected={a.id === value}
                      className={'picker-item' + (i === active ? ' active' : '')}
                      onMouseEnter={() => setActive(i)}
                      onClick={() => pick(a.id)}
                    >
                      {a.name}
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
        </div>,
      )}
    </div>
  );
}

function inLayer(home: HTMLElement | null, pop: React.ReactElement) {
  return home ? createPortal(pop, home) : pop;
}
