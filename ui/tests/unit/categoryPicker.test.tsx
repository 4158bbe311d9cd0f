import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CategoryPicker, pickerGroups, popPlace, type Account } from '../../src/widgets/CategoryPicker';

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

  it('shows when nothing matches, and every opening starts from an empty search', () => {
    const onPick = vi.fn();
    render(<CategoryPicker accounts={accounts} onPick={onPick} />);
    const button = screen.getByRole('button', { name: 'Choose a category' });
    fireEvent.click(button);
    fireEvent.change(screen.getByLabelText('Search categories'), { target: { value: 'zzz' } });
    expect(screen.getByText('No matching category. Add one under Categories.')).toBeTruthy();
    fireEvent.keyDown(screen.getByLabelText('Search categories'), { key: 'Enter' });
    expect(onPick).not.toHaveBeenCalled();
    // Escape closes the list and hands focus back to the button.
    fireEvent.keyDown(screen.getByLabelText('Search categories'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(button);
    // Reopened, typing starts afresh instead of being added to the old text.
    fireEvent.click(button);
    const search = screen.getByLabelText('Search categories') as HTMLInputElement;
    expect(search.value).toBe('');
    fireEvent.change(search, { target: { value: 'ren' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onPick).toHaveBeenCalledWith(3);
  });

  it.each([
    ['outside a dialog, in the one layer that stays', false],
    ['inside a dialog, in place', true],
  ])('opens %s, and its search field lets go of the focus before the list goes', (_n, inDialog) => {
    const onPick = vi.fn();
    const picker = <CategoryPicker accounts={accounts} value={3} onPick={onPick} amount={-100} />;
    const { container } = render(inDialog ? <div role="dialog">{picker}</div> : picker);
    for (let round = 0; round < 2; round++) {
      fireEvent.click(screen.getByRole('button', { name: 'Rent' }));
      const list = screen.getByRole('listbox');
      expect(container.contains(list)).toBe(inDialog);
      if (!inDialog) expect(list.closest('.picker-layer')?.parentElement).toBe(document.body);
      const search = screen.getByLabelText('Search categories');
      expect(document.activeElement).toBe(search);
      // A press inside the list is not a press outside the picker.
      fireEvent.mouseDown(search);
      expect(screen.queryByRole('listbox')).toBe(list);
      const blurred: boolean[] = [];
      search.addEventListener('blur', () => blurred.push(search.isConnected));
      if (round === 0) fireEvent.click(screen.getByRole('option', { name: 'Materials' }));
      else fireEvent.mouseDown(document.body);
      expect(screen.queryByRole('listbox')).toBeNull();
      expect(blurred).toEqual([true]);
    }
    expect(onPick.mock.calls).toEqual([[4]]);
    // Both openings used the same layer, and it stayed.
    if (!inDialog) expect(document.querySelectorAll('.picker-layer')).toHaveLength(1);
  });

  it('is disabled with its reason as hover text, and stays a stop of the keyboard', () => {
    render(<CategoryPicker accounts={accounts} value={3} disabled="March 2026 is closed." onPick={() => {}} />);
    const button = screen.getByRole('button', { name: 'Rent' }) as HTMLButtonElement;
    expect(button.getAttribute('aria-disabled')).toBe('true');
    expect(button.disabled).toBe(false);
    expect(button.title).toBe('March 2026 is closed.');
    fireEvent.click(button);
    expect(screen.queryByPlaceholderText('Search categories…')).toBeNull();
  });
});

describe('popPlace', () => {
  const win = { width: 980, height: 640 };
  const cases: { name: string; button: { left: number; top: number; bottom: number }; want: ReturnType<typeof popPlace> }[] = [
    { name: 'room below', button: { left: 300, top: 100, bottom: 130 }, want: { left: 300, top: 134, maxHeight: 498 } },
    { name: 'near the bottom opens upward', button: { left: 300, top: 560, bottom: 590 }, want: { left: 300, bottom: 84, maxHeight: 548 } },
    { name: 'near the right edge moves left', button: { left: 900, top: 100, bottom: 130 }, want: { left: 672, top: 134, maxHeight: 498 } },
    { name: 'little room either way takes the larger', button: { left: 10, top: 200, bottom: 230 }, want: { left: 10, top: 234, maxHeight: 398 } },
  ];
  for (const c of cases) it(c.name, () => expect(popPlace(c.button, win)).toEqual(c.want));

  it('keeps the list inside a window narrower than the list', () => {
    expect(popPlace({ left: 40, top: 10, bottom: 40 }, { width: 250, height: 640 })).toEqual({ left: 8, top: 44, maxHeight: 588 });
  });
});
