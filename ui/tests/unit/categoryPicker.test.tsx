import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CategoryPicker, pickerGroups, type Account } from '../../src/widgets/CategoryPicker';

const acct = (id: number, name: string, type: string, subtype = '', archived = false): Account => ({
  id,
  code: String(1000 + id),
  name,
  type,
  subtype,
  is_bank: subtype === 'checking',
  archived,
});

const accounts: Account[] = [
  acct(1, 'Checking', 'asset', 'checking'),
  acct(2, 'Sales', 'income'),
  acct(3, 'Rent', 'expense'),
  acct(4, 'Materials', 'expense', 'cogs'),
  acct(5, 'Visa', 'liability', 'credit_card'),
  acct(6, 'Owner draws', 'equity', 'draw'),
  acct(7, 'Opening balance', 'equity', 'opening'),
  acct(8, 'Retained earnings', 'equity', 'retained'),
  acct(9, 'Uncategorized expense', 'expense', 'uncat'),
  acct(10, 'Old rent', 'expense', '', true),
  acct(11, 'Savings', 'asset', 'savings'),
];

afterEach(cleanup);

describe('pickerGroups', () => {
  it.each([
    ['money in', { amount: 5 }, ['income', 'run', 'cogs', 'asset', 'liability', 'equity']],
    ['money out', { amount: -5 }, ['run', 'cogs', 'income', 'asset', 'liability', 'equity']],
    ['zero', { amount: 0 }, ['run', 'cogs', 'income', 'asset', 'liability', 'equity']],
    ['no amount', {}, ['run', 'cogs', 'income', 'asset', 'liability', 'equity']],
  ])('orders the groups for %s', (_n, opts, keys) => {
    expect(pickerGroups(accounts, opts).map((g) => g.key)).toEqual(keys);
  });

  it('never lists archived, opening, retained, uncategorized or the excluded account', () => {
    const names = pickerGroups(accounts, { exclude: 1 }).flatMap((g) => g.items.map((a) => a.name));
    expect(names).toEqual(['Rent', 'Materials', 'Sales', 'Savings', 'Visa', 'Owner draws']);
  });

  it('searches names ignoring case and drops empty groups', () => {
    const groups = pickerGroups(accounts, { search: '  RENT ' });
    expect(groups.map((g) => [g.label, g.items.map((a) => a.name)])).toEqual([['Running the business', ['Rent']]]);
  });
});

describe('CategoryPicker', () => {
  it('reads "Choose a category" with the uncategorized look for an uncategorized value', () => {
    render(<CategoryPicker accounts={accounts} value={9} onPick={() => {}} />);
    const btn = screen.getByRole('button', { name: 'Choose a category' });
    expect(btn.className).toContain('uncat');
  });

  it('moves with the arrow keys, stops at the ends and picks with Enter', () => {
    const onPick = vi.fn();
    render(<CategoryPicker accounts={accounts} value={3} onPick={onPick} amount={-100} />);
    fireEvent.click(screen.getByRole('button', { name: 'Rent' }));
    const search = screen.getByLabelText('Search categories');
    fireEvent.keyDown(search, { key: 'ArrowUp' });
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onPick).toHaveBeenCalledWith(4);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('keeps the search text when closed without a pick, and shows when nothing matches', () => {
    const onPick = vi.fn();
    render(<CategoryPicker accounts={accounts} onPick={onPick} />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a category' }));
    fireEvent.change(screen.getByLabelText('Search categories'), { target: { value: 'zzz' } });
    expect(screen.getByText('No matching category. Add one under Categories.')).toBeTruthy();
    fireEvent.keyDown(screen.getByLabelText('Search categories'), { key: 'Enter' });
    expect(onPick).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByLabelText('Search categories'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Choose a category' }));
    expect((screen.getByLabelText('Search categories') as HTMLInputElement).value).toBe('zzz');
  });
});
