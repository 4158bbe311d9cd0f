import { useLayoutEffect, useRef, useState } from 'react';

/**
 * Which row of the list after a change gets the focus of a control used on
 * row `id` of the list before it: that row while it is still listed, else the
 * row that took its place (the first one after it that is still listed), else
 * the one before it; -1 when none is left.
 */
export function focusRowAfter(before: readonly number[], after: readonly number[], id: number): number {
  const now = after.indexOf(id);
  if (now >= 0) return now;
  const at = before.indexOf(id);
  if (at < 0) return after.length > 0 ? 0 : -1;
  const listed = new Map(after.map((x, i) => [x, i]));
  for (let i = at + 1; i < before.length; i++) {
    const j = listed.get(before[i]);
    if (j !== undefined) return j;
  }
  for (let i = at - 1; i >= 0; i--) {
    const j = listed.get(before[i]);
    if (j !== undefined) return j;
  }
  return -1;
}

/** Whether the keyboard's place was lost: focus fell to the page. */
function focusLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || !at.isConnected;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex="0"]';

/**
 * Keeps the keyboard's place in a table of rows when a row's control changes
 * the list: once the change is drawn, and only when focus fell to the page,
 * the same control (a selector inside the row) of the row `focusRowAfter`
 * names takes it, or that row's first control, or the table, or (no row
 * left) `root` itself, which holds the table. Rows carry `data-index`. Answers `keep(id, control, change)`, which passes the
 * change's promise on.
 */
export function useKeptFocus(ids: readonly number[], root: React.RefObject<HTMLElement | null>) {
  const pending = useRef<{ id: number; control: string; before: readonly number[]; done: boolean } | null>(null);
  const [settled, setSettled] = useState(0);
  const idsNow = useRef(ids);
  idsNow.current = ids;

  useLayoutEffect(() => {
    const p = pending.current;
    if (!p?.done) return;
    pending.current = null;
    if (!focusLost() || !root.current) return;
    const index = focusRowAfter(p.before, ids, p.id);
    const row = index >= 0 ? root.current.querySelector<HTMLElement>(`tbody tr[data-index="${index}"]`) : null;
    const target =
      row?.querySelector<HTMLElement>(`:is(${p.control}):not([disabled])`) ??
      row?.querySelector<HTMLElement>(FOCUSABLE) ??
      root.current.querySelector<HTMLElement>('table') ??
      root.current;
    if (!target.matches(FOCUSABLE) && !target.hasAttribute('tabindex')) target.tabIndex = -1;
    target.focus();
  }, [settled, ids, root]);

  return <T>(id: number, control: string, change: Promise<T>): Promise<T> => {
    const mine = { id, control, before: idsNow.current, done: false };
    pending.current = mine;
    return change.finally(() => {
      if (pending.current !== mine) return;
      mine.done = true;
      setSettled((n) => n + 1);
    });
  };
}
