// The Transactions screen's rules that hold no drawing: which tab opens, what
// the list asks for, which rows can be confirmed and how a filing is reported.
import type { Account } from '../widgets/CategoryPicker';
import type { Params } from '../screenProps';
import { parseMoney } from '../format';

export type Tab = 'review' | 'all' | 'uncategorized' | 'excluded';

/** One row of `txns.list`. */
export interface Txn {
  id: number;
  date: string;
  description: string;
  payee: string | null;
  amount: number;
  status: string;
  category_id: number | null;
  category: string | null;
  uncategorized: boolean;
  reason: string | null;
  transfer_pair_id: number | null;
  account_id: number;
  account: string;
  last4: string | null;
  /** The row's month is closed: nothing in it can be changed. Set by the page from `close.status`. */
  closed?: boolean;
}

export const LIST_LIMIT = 1000;

const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
const given = (v: unknown) => v !== undefined && v !== null && v !== '';

/** The first tab: the `status` parameter, else "all" for one account, else "review". */
export function initialTab(params: Params): string {
  if (typeof params.status === 'string' && params.status !== '') return params.status;
  return given(params.account_id) ? 'all' : 'review';
}

/** The account filter the screen opens with: the `account_id` parameter as text. */
export function initialAccount(params: Params): string {
  return given(params.account_id) ? String(params.account_id) : '';
}

/** The arguments of `txns.list`; keys without a value are left out. */
export function listArgs(company: string, tab: string, account: string, search: string, params: Params) {
  const args: Record<string, unknown> = {
    company,
    status: given(params.category_id) || given(params.from) ? 'all' : tab,
  };
  if (account !== '') args.account_id = Number(account);
  if (search !== '') args.search = search;
  if (given(params.category_id)) args.category_id = Number(params.category_id);
  if (text(params.from)) args.from = params.from;
  if (text(params.to)) args.to = params.to;
  args.limit = LIST_LIMIT;
  return args;
}

/** Why a row's "Looks right" can't act yet. */
export const CHOOSE_FIRST = 'Choose a category first';
/** Why a row's buttons wait while a change is saved. */
export const SAVING = 'Saving your changes…';
/** The toast of an exclusion, which offers to undo it. */
export const EXCLUDED = 'Excluded from your books.';

/** The count of rows a filing or confirm's review pass filed as well (`also_filed`), 0 when not told. */
export function alsoFiledOf(answer: unknown): number {
  const n = (answer as { also_filed?: unknown } | null)?.also_filed;
  return typeof n === 'number' ? n : 0;
}

/** What a toast adds when the review pass filed more rows: " 3 more filed automatically.", or nothing. */
export function moreFiled(alsoFiled: number): string {
  return alsoFiled ? ' ' + alsoFiled + ' more filed automatically.' : '';
}

/** A change's toast: fixed text, or text made from the command's answer ("" shows none). */
export type Message = string | ((answer: unknown) => string);

/** What a row's "Looks right" tells: nothing, unless the review pass filed more rows with it. */
export function lookedRightMessage(answer: unknown): string {
  const more = moreFiled(alsoFiledOf(answer));
  return more ? 'Confirmed.' + more : '';
}

/**
 * What the selection's "Confirm" tells: how many were confirmed, and when
 * some selected rows waiting in review couldn't be, why; then how many more
 * the review pass filed.
 */
export function confirmedMessage(selected: Txn[], alsoFiled = 0): string {
  const waiting = selected.filter((r) => r.status === 'review');
  const done = confirmableIds(waiting).length;
  const left = waiting.length - done;
  let said: string;
  if (left === 0) {
    said = done === 0 ? 'Confirmed.' : 'Confirmed ' + done + (done === 1 ? ' transaction.' : ' transactions.');
  } else if (done > 0) {
    said =
      'Confirmed ' + done + ' of ' + waiting.length + '. ' +
      (left === 1 ? 'The other one has no category yet; pick one to confirm it.'
        : 'The other ' + left + ' have no category yet; pick one for each to confirm them.');
  } else {
    said = left === 1
      ? 'Not confirmed: it has no category yet. Pick one first.'
      : 'None of the ' + left + ' were confirmed: they have no category yet. Pick one for each first.';
  }
  return said + moreFiled(alsoFiled);
}

/** Rows in review that already carry a real category. */
export function confirmableIds(rows: Txn[]): number[] {
  return rows.filter((r) => r.status === 'review' && r.category_id !== null && !r.uncategorized).map((r) => r.id);
}

/**
 * The amount `txns.add` is sent: the sign from the money-in-or-out choice
 * alone, then the typed text reduced to its digits and points; null when the
 * books can't read the text as an amount ("1,50", "12abc").
 */
export function manualAmount(typed: string, moneyIn: boolean): string | null {
  if (parseMoney(typed) === null) return null;
  return (moneyIn ? '' : '-') + typed.replace(/[^0-9.]/g, '');
}

export interface FiledToast {
  message: string;
  /** Offered only for a payee filed under a real category. */
  rule?: { label: string; args: { match_text: string; direction: 'in' | 'out'; category_id: number }; saved: string };
}

/** What the toast says after one row was filed, and the rule it may offer. */
export function filedToast(row: Txn, picked: Account | undefined, alsoFiled: number): FiledToast {
  const extra = moreFiled(alsoFiled);
  const isBank = picked ? Boolean(picked.is_bank) : false;
  if (picked && !isBank && row.payee) {
    return {
      message: 'Filed under ' + picked.name + '.' + extra,
      rule: {
        label: 'Always file ' + row.payee + ' here',
        args: { match_text: row.payee.toLowerCase(), direction: row.amount > 0 ? 'in' : 'out', category_id: picked.id },
        saved: 'Rule saved. ' + row.payee + ' will be filed automatically.',
      },
    };
  }
  return { message: isBank ? 'Marked as a transfer between your accounts.' : 'Filed.' + extra };
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];

/** The month overview's states (`close.status`), as far as rows need them. */
export type MonthStates = { months?: { month: string; state: string }[] };

/** The rows with those of a closed month marked so (the others as they came). */
export function markClosed(rows: Txn[], status: MonthStates | null): Txn[] {
  const closed = new Set((status?.months ?? []).filter((m) => m.state === 'closed').map((m) => m.month));
  if (closed.size === 0) return rows;
  return rows.map((r) => (closed.has(r.date.slice(0, 7)) ? { ...r, closed: true } : r));
}

/** Why a row of a closed month can't be changed (the books' own sentence), or null. */
export function closedReason(row: Txn): string | null {
  if (!row.closed) return null;
  const m = /^(\d{4})-(\d{2})/.exec(row.date);
  const month = m ? MONTHS[Number(m[2]) - 1] + ' ' + m[1] : 'This month';
  return month + ' is closed. Reopen it on the Home screen to make changes.';
}

function sameRow(a: Txn, b: Txn): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (a as unknown as Record<string, unknown>)[k] === (b as unknown as Record<string, unknown>)[k]);
}

/**
 * The fresh list, in its own order, where every row equal to one of the old
 * list is that old object; the old list itself when nothing changed.
 */
export function keepSameRows(old: Txn[] | null, fresh: Txn[]): Txn[] {
  if (!old) return fresh;
  const byId = new Map(old.map((r) => [r.id, r]));
  let changed = old.length !== fresh.length;
  const out = fresh.map((r, i) => {
    const o = byId.get(r.id);
    if (o && sameRow(o, r)) {
      if (old[i] !== o) changed = true;
      return o;
    }
    changed = true;
    return r;
  });
  return changed ? out : old;
}
