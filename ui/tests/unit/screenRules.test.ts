import { describe, expect, it } from 'vitest';
import { dayBefore, importSummary, syncSummary, type ImportResult } from '../../src/screens/bankText';
import { CATEGORY_SECTIONS, directionLabel, ruleSavedText, sectionAccounts } from '../../src/screens/categoryRules';
import { columnLabel, fileTooLarge, initialFlip } from '../../src/screens/ImportDialog';
import {
  closedReason,
  markClosed,
  confirmableIds,
  alsoFiledOf,
  confirmedMessage,
  filedToast,
  initialTab,
  keepSameRows,
  listArgs,
  manualAmount,
  type Txn,
} from '../../src/screens/txnRules';
import type { Account } from '../../src/widgets/CategoryPicker';

const result = (over: Partial<ImportResult>): ImportResult => ({
  imported: 0,
  duplicates: 0,
  auto_filed: 0,
  to_review: 0,
  reopened: [],
  ...over,
});

describe('import and sync toasts', () => {
  it.each([
    ['one transaction, nothing else', { imported: 1 }, 'Imported 1 transaction'],
    ['none at all', {}, 'Imported 0 transactions'],
    [
      'every part',
      { imported: 12, auto_filed: 9, to_review: 3, duplicates: 1, reopened: ['March 2026', 'April 2026'] },
      'Imported 12 transactions · 9 filed automatically · 3 to review · 1 duplicate skipped · ' +
        'March 2026 and April 2026 reopened for the new transactions',
    ],
    ['duplicates only', { duplicates: 4 }, 'Imported 0 transactions · 4 duplicates skipped'],
  ])('importSummary: %s', (_n, over, want) => {
    expect(importSummary(result(over))).toBe(want);
  });

  it('syncSummary puts new accounts first and only the first warning last', () => {
    expect(syncSummary({ ...result({ imported: 2 }), new_accounts: 2, warnings: ['Bank A is slow', 'Bank B'] })).toBe(
      'Found 2 new accounts. Imported 2 transactions · Note: Bank A is slow',
    );
    expect(syncSummary({ ...result({ imported: 1 }), new_accounts: 1, warnings: [] })).toBe(
      'Found 1 new account. Imported 1 transaction',
    );
    expect(syncSummary({ ...result({}), new_accounts: 0, warnings: [] })).toBe('Imported 0 transactions');
  });

  it.each([
    ['2026-01-01', '2025-12-31'],
    ['2024-03-01', '2024-02-29'],
    ['2026-03-01', '2026-02-28'],
    ['2026-07-15', '2026-07-14'],
    ['', ''],
  ])('dayBefore(%s) is %s', (d, want) => {
    expect(dayBefore(d)).toBe(want);
  });
});

const acct = (id: number, name: string, type: string, subtype = '', extra: Partial<Account> = {}): Account => ({
  id,
  code: String(id),
  name,
  type,
  subtype,
  is_bank: false,
  archived: false,
  used: 0,
  ...extra,
});

describe('category sections', () => {
  const accounts = [
    acct(1, 'Checking', 'asset', 'checking', { is_bank: true }),
    acct(2, 'Visa', 'liability', 'credit_card', { is_bank: 1 }),
    acct(3, 'Equipment', 'asset'),
    acct(4, 'Materials', 'expense', 'cogs'),
    acct(5, 'Rent', 'expense'),
    acct(6, 'Old phone', 'expense', '', { archived: true }),
    acct(7, 'Loan', 'liability', '', { archived: 1 }),
  ];
  const names = (key: string, hidden: boolean) =>
    sectionAccounts(accounts, CATEGORY_SECTIONS.find((s) => s.key === key)!, hidden).map((a) => a.name);

  it('never shows bank or card accounts and splits the two kinds of spending', () => {
    expect(names('own', true)).toEqual(['Equipment']);
    expect(names('cogs', false)).toEqual(['Materials']);
    expect(names('run', false)).toEqual(['Rent']);
  });

  it('shows hidden categories only on request, so a section of hidden ones disappears', () => {
    expect(names('owe', false)).toEqual([]);
    expect(names('owe', true)).toEqual(['Loan']);
    expect(names('run', true)).toEqual(['Rent', 'Old phone']);
  });

  it.each([
    ['in', 'In'],
    ['out', 'Out'],
    ['any', 'In or out'],
    ['sideways', 'In or out'],
  ])('direction %s reads %s', (d, want) => {
    expect(directionLabel(d)).toBe(want);
  });

  it.each([
    [0, 'Rule saved.'],
    [1, 'Rule saved and applied to 1 transaction.'],
    [4, 'Rule saved and applied to 4 transactions.'],
  ])('a rule that filed %d', (n, want) => {
    expect(ruleSavedText(n)).toBe(want);
  });
});

const txn = (over: Partial<Txn>): Txn => ({
  id: 1,
  date: '2026-03-05',
  description: 'ADOBE *CREATIVE',
  payee: 'Adobe',
  amount: -2999,
  status: 'review',
  category_id: 5,
  category: 'Software',
  uncategorized: false,
  reason: null,
  transfer_pair_id: null,
  account_id: 1,
  account: 'Checking',
  last4: null,
  ...over,
});

describe('transactions', () => {
  it.each([
    [{}, 'review'],
    [{ account_id: 4 }, 'all'],
    [{ status: 'uncategorized' }, 'uncategorized'],
    [{ status: 'all', account_id: 4 }, 'all'],
  ])('opens with %j on the %s tab', (params, want) => {
    expect(initialTab(params)).toBe(want);
  });

  it('asks for all statuses in a category view and leaves out empty keys', () => {
    expect(listArgs('c1', 'review', '', '', { category_id: 9, from: '2026-01-01', to: '2026-03-31' })).toEqual({
      company: 'c1',
      status: 'all',
      category_id: 9,
      from: '2026-01-01',
      to: '2026-03-31',
      limit: 1000,
    });
    expect(listArgs('c1', 'excluded', '4', 'rent', {})).toEqual({
      company: 'c1',
      status: 'excluded',
      account_id: 4,
      search: 'rent',
      limit: 1000,
    });
  });

  it.each([
    ['$1,234.50', false, '-1234.50'],
    ['-12', true, '12'],
    ['(40.00)', false, '-40.00'],
    ['7', true, '7'],
    ['1,50', false, null],
    ['12abc', true, null],
    ['1.234,56', false, null],
    ['', false, null],
  ])('the typed amount %s (money in: %s) is sent as %s', (typed, moneyIn, want) => {
    expect(manualAmount(typed, moneyIn)).toBe(want);
  });

  it('confirms only rows in review with a real category', () => {
    const rows = [
      txn({ id: 1 }),
      txn({ id: 2, uncategorized: true }),
      txn({ id: 3, category_id: null }),
      txn({ id: 4, status: 'confirmed' }),
      txn({ id: 5 }),
    ];
    expect(confirmableIds(rows)).toEqual([1, 5]);
  });

  const ready = txn({});
  const bare = txn({ category_id: null });
  const uncat = txn({ uncategorized: true });
  const done = txn({ status: 'confirmed', category_id: null });
  it.each([
    ['every waiting row confirmed', [ready, ready, done], 0, 'Confirmed 2 transactions.'],
    ['the one waiting row confirmed', [ready, done], 0, 'Confirmed 1 transaction.'],
    ['nothing waiting', [done], 0, 'Confirmed.'],
    ['five, and the pass filed 29 more', [ready, ready, ready, ready, ready], 29,
      'Confirmed 5 transactions. 29 more filed automatically.'],
    ['one, and the pass filed one more', [ready], 1, 'Confirmed 1 transaction. 1 more filed automatically.'],
    ['one of two', [ready, bare], 0, 'Confirmed 1 of 2. The other one has no category yet; pick one to confirm it.'],
    ['one of two, and the pass filed 3 more', [ready, bare], 3,
      'Confirmed 1 of 2. The other one has no category yet; pick one to confirm it. 3 more filed automatically.'],
    ['one of three', [ready, bare, uncat, done], 0,
      'Confirmed 1 of 3. The other 2 have no category yet; pick one for each to confirm them.'],
    ['the only one', [uncat], 0, 'Not confirmed: it has no category yet. Pick one first.'],
    ['none of two', [bare, uncat], 0, 'None of the 2 were confirmed: they have no category yet. Pick one for each first.'],
  ])('the selection\'s Confirm, %s, says: %s', (_n, rows, also, want) => {
    expect(confirmedMessage(rows as Txn[], also as number)).toBe(want);
  });

  it.each([
    [{ also_filed: 4 }, 4],
    [{ also_filed: 0 }, 0],
    [true, 0],
    [null, 0],
    [{ also_filed: '4' }, 0],
  ])('the count of rows filed as well, from the answer %j, is %d', (answer, n) => {
    expect(alsoFiledOf(answer)).toBe(n);
  });

  const software = acct(5, 'Software', 'expense');
  const savings = acct(8, 'Savings', 'asset', 'savings', { is_bank: true });

  it.each([
    ['a payee filed under a category offers a rule', txn({}), software, 2,
      'Filed under Software. 2 more filed automatically.', 'out'],
    ['money in makes an incoming rule', txn({ amount: 5000 }), software, 0, 'Filed under Software.', 'in'],
    ['a zero amount makes an outgoing rule', txn({ amount: 0 }), software, 0, 'Filed under Software.', 'out'],
    ['no payee: no rule', txn({ payee: null }), software, 1, 'Filed. 1 more filed automatically.', null],
    ['a bank account: a transfer, no rule', txn({}), savings, 3, 'Marked as a transfer between your accounts.', null],
  ])('%s', (_n, row, picked, also, message, direction) => {
    const t = filedToast(row, picked, also);
    expect(t.message).toBe(message);
    expect(t.rule?.args.direction ?? null).toBe(direction);
    if (t.rule) {
      expect(t.rule.label).toBe('Always file Adobe here');
      expect(t.rule.args.match_text).toBe('adobe');
      expect(t.rule.saved).toBe('Rule saved. Adobe will be filed automatically.');
    }
  });
});

describe('a reloaded transaction list', () => {
  it('keeps the objects of unchanged rows and takes changed and new ones', () => {
    const old = [txn({ id: 1 }), txn({ id: 2 }), txn({ id: 3 })];
    const fresh = [txn({ id: 4 }), txn({ id: 1 }), txn({ id: 2, category_id: 9, category: 'Fuel' })];
    const out = keepSameRows(old, fresh);
    expect(out.map((r) => r.id)).toEqual([4, 1, 2]);
    expect(out[0]).toBe(fresh[0]);
    expect(out[1]).toBe(old[0]);
    expect(out[2]).toBe(fresh[2]);
  });

  it('answers the old list itself when nothing changed, and the fresh one at first', () => {
    const old = [txn({ id: 1 }), txn({ id: 2 })];
    expect(keepSameRows(old, [txn({ id: 1 }), txn({ id: 2 })])).toBe(old);
    const fresh = [txn({ id: 1 })];
    expect(keepSameRows(null, fresh)).toBe(fresh);
    // Same rows in another order is a change.
    expect(keepSameRows(old, [txn({ id: 2 }), txn({ id: 1 })]).map((r) => r.id)).toEqual([2, 1]);
  });
});

describe('rows of closed months', () => {
  it.each([
    [txn({ date: '2026-03-05', closed: true }), 'March 2026 is closed. Reopen it on the Home screen to make changes.'],
    [txn({ date: '2025-12-31', closed: true }), 'December 2025 is closed. Reopen it on the Home screen to make changes.'],
    [txn({ date: '2026-03-05', closed: false }), null],
    [txn({ date: '2026-03-05' }), null],
  ])('%j gives %s', (row, want) => {
    expect(closedReason(row)).toBe(want);
  });

  it('marks the rows of the months the overview says are closed, and only those', () => {
    const rows = [
      txn({ id: 1, date: '2026-03-31' }),
      txn({ id: 2, date: '2026-04-01' }),
      txn({ id: 3, date: '2025-03-05' }),
    ];
    const status = {
      months: [
        { month: '2026-03', state: 'closed' },
        { month: '2026-04', state: 'in_progress' },
        { month: '2025-03', state: 'ready' },
      ],
    };
    const marked = markClosed(rows, status);
    expect(marked.map((r) => closedReason(r) !== null)).toEqual([true, false, false]);
    // Rows outside closed months stay the same objects, so they aren't drawn again.
    expect(marked[1]).toBe(rows[1]);
    expect(markClosed(rows, { months: [] })).toBe(rows);
  });
});

describe('statement files', () => {
  it.each([
    [20_971_520, false],
    [20_971_521, true],
    [0, false],
  ])('a file of %d bytes is too large: %s', (size, want) => {
    expect(fileTooLarge(size)).toBe(want);
  });

  it.each([
    [true, 'csv', 0.2, true],
    [true, 'csv', 0.5, false],
    [false, 'csv', 0.2, false],
    [true, 'ofx', 0.0, false],
  ])('card %s, %s file with %f negative flips: %s', (card, format, share, want) => {
    expect(initialFlip(card, format, share)).toBe(want);
  });

  it('names a column by its header, or by its number when the header is empty', () => {
    expect(columnLabel('Posted Date', 0)).toBe('Posted Date');
    expect(columnLabel('', 2)).toBe('Column 3');
  });
});
