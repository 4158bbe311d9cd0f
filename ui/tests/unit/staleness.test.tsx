import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ScreenProps } from '../../src/screenProps';
import { BankAccountsScreen } from '../../src/screens/BankAccounts';
import { CategoriesScreen } from '../../src/screens/Categories';
import { ReportsScreen } from '../../src/screens/Reports';
import { TransactionsScreen } from '../../src/screens/Transactions';
import { ToastHost } from '../../src/widgets/Toast';

// Commands answer through handlers; a handler may hold its answer back.
type Handler = (args: Record<string, any>) => unknown;
let handlers: Record<string, Handler> = {};
let sent: { cmd: string; args: Record<string, any> }[] = [];

beforeEach(() => {
  sent = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    const args = JSON.parse(String(init.body));
    sent.push({ cmd, args });
    const h = handlers[cmd];
    const ok = h ? await h(args) : null;
    return { json: async () => ({ ok }) } as Response;
  });
  vi.stubGlobal('confirm', () => true);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function held() {
  const waiting: (() => void)[] = [];
  return {
    wait: () => new Promise<void>((r) => waiting.push(r)),
    releaseAll: () => waiting.splice(0).forEach((r) => r()),
  };
}

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
const bank = (name: string) => ({
  id: 1, name, subtype: 'checking', institution: '', last4: '', balance: 0, last_sync: null, linked: false,
  txn_count: 0, review_count: 0,
});
const account = (id: number, name: string, over = {}) => ({
  id, code: String(6000 + id), name, type: 'expense', subtype: '', is_bank: false, archived: false, used: 0, ...over,
});
const txn = (id: number, description: string, over = {}) => ({
  id, date: '2026-03-05', description, payee: null, amount: -1000, status: 'review', category_id: 7,
  category: 'Rent', uncategorized: false, reason: null, transfer_pair_id: null, account_id: 1, account: 'Checking',
  last4: null, ...over,
});
const pnl = (name: string) => ({
  from: '2026-03-01', to: '2026-03-31', basis: 'cash', gross_profit: 0, net: 0,
  income: { lines: [{ account_id: 4, code: '4000', name, amount: 100 }], total: 100 },
  cogs: { lines: [], total: 0 }, expenses: { lines: [], total: 0 },
});

type Screen = (p: ScreenProps) => React.ReactElement;
function mount(Screen: Screen, version: number) {
  const el = (v: number) => (
    <ToastHost>
      <Screen company={company} go={() => {}} bump={() => {}} version={v} params={{}} />
    </ToastHost>
  );
  const r = render(el(version));
  return (v: number) => r.rerender(el(v));
}

describe('a screen that loads again applies only its newest answer', () => {
  // Each screen's list command answers "old" for the first load and "new" for
  // the second; the first answer is held until the second has landed.
  const cases: { name: string; Screen: Screen; cmd: string; answer: (text: string) => unknown; base: Record<string, Handler> }[] = [
    {
      name: 'Bank accounts',
      Screen: BankAccountsScreen,
      cmd: 'bank.list',
      answer: (t) => [bank(t + ' checking')],
      base: { 'settings.get': () => ({}) },
    },
    {
      name: 'Categories',
      Screen: CategoriesScreen,
      cmd: 'accounts.list',
      answer: (t) => [account(7, t + ' rent')],
      base: { 'rules.list': () => [] },
    },
    {
      name: 'Transactions',
      Screen: TransactionsScreen,
      cmd: 'txns.list',
      answer: (t) => [txn(1, t + ' line')],
      base: {
        'accounts.list': () => [account(7, 'Rent')],
        'bank.list': () => [bank('Checking')],
        'txns.counts': () => ({ review: 1, all: 1, excluded: 0 }),
      },
    },
    {
      name: 'Reports',
      Screen: ReportsScreen,
      cmd: 'reports.pnl',
      answer: (t) => pnl(t + ' sales'),
      base: { 'settings.get': () => ({ basis: 'cash' }), 'bank.list': () => [] },
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const gate = held();
      let n = 0;
      handlers = {
        ...c.base,
        [c.cmd]: async () => {
          const first = n++ === 0;
          if (first) await gate.wait();
          return c.answer(first ? 'old' : 'new');
        },
      };
      const again = mount(c.Screen, 0);
      await waitFor(() => expect(n).toBe(1));
      again(1);
      await screen.findByText(new RegExp('^new '));
      await act(async () => gate.releaseAll());
      await act(async () => {});
      expect(screen.queryByText(new RegExp('^old '))).toBeNull();
      expect(screen.getByText(new RegExp('^new '))).toBeTruthy();
    });
  }
});

describe('a button that writes is disabled until its change shows', () => {
  // Each case presses a writing button twice while the first call is held back:
  // only one call may go out, and the held button is drawn disabled (on the
  // Transactions screen once the change has run a moment).
  const cases: { name: string; Screen: Screen; setup: Record<string, Handler>; open?: () => Promise<void>; button: () => Promise<HTMLElement>; cmd: string }[] = [
    {
      name: 'deleting a rule',
      Screen: CategoriesScreen,
      setup: {
        'accounts.list': () => [account(7, 'Rent')],
        'rules.list': () => [{ id: 3, match_text: 'rent', direction: 'out', category_id: 7, category: 'Rent' }],
      },
      open: async () => {
        fireEvent.click(await screen.findByRole('tab', { name: /Rules/ }));
      },
      button: () => screen.findByRole('button', { name: 'Delete' }),
      cmd: 'rules.delete',
    },
    {
      name: 'hiding a category',
      Screen: CategoriesScreen,
      setup: { 'accounts.list': () => [account(7, 'Rent')], 'rules.list': () => [] },
      button: () => screen.findByRole('button', { name: 'Hide' }),
      cmd: 'accounts.update',
    },
    {
      name: 'confirming a transaction',
      Screen: TransactionsScreen,
      setup: {
        'txns.list': () => [txn(1, 'Rent March')],
        'accounts.list': () => [account(7, 'Rent')],
        'bank.list': () => [bank('Checking')],
        'txns.counts': () => ({ review: 1, all: 1, excluded: 0 }),
      },
      button: () => screen.findByRole('button', { name: 'Looks right' }),
      cmd: 'txns.confirm',
    },
    {
      name: 'excluding a transaction',
      Screen: TransactionsScreen,
      setup: {
        'txns.list': () => [txn(1, 'Rent March')],
        'accounts.list': () => [account(7, 'Rent')],
        'bank.list': () => [bank('Checking')],
        'txns.counts': () => ({ review: 1, all: 1, excluded: 0 }),
      },
      button: () => screen.findByRole('button', { name: 'Exclude Rent March' }),
      cmd: 'txns.exclude',
    },
    {
      name: 'exporting a report',
      Screen: ReportsScreen,
      setup: { 'settings.get': () => ({ basis: 'cash' }), 'bank.list': () => [], 'reports.pnl': () => pnl('Sales') },
      open: async () => void (await screen.findByText('Sales')),
      button: () => screen.findByRole('button', { name: 'Export CSV' }),
      cmd: 'export.csv',
    },
    {
      name: 'disconnecting bank sync',
      Screen: BankAccountsScreen,
      setup: { 'bank.list': () => [bank('Checking')], 'settings.get': () => ({ bank_sync: true }) },
      button: () => screen.findByRole('button', { name: 'Disconnect' }),
      cmd: 'sync.disconnect',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const gate = held();
      handlers = { ...c.setup, [c.cmd]: async () => (await gate.wait(), { path: '/home/u/Downloads/x.csv' }) };
      mount(c.Screen, 0);
      if (c.open) await c.open();
      const b = await c.button();
      await act(async () => fireEvent.click(b));
      await act(async () => fireEvent.click(b));
      // Drawn off: disabled, or (a row's button, which stays a stop of the keyboard) marked so.
      await waitFor(() => expect((b as HTMLButtonElement).disabled || b.getAttribute('aria-disabled') === 'true').toBe(true));
      await act(async () => gate.releaseAll());
      await act(async () => {});
      expect(sent.filter((s) => s.cmd === c.cmd)).toHaveLength(1);
    });
  }
});

describe('a deleted rule cannot be deleted again before the list shows it gone', () => {
  it('keeps Delete disabled until the reloaded list arrives', async () => {
    const reload = held();
    let lists = 0;
    handlers = {
      'accounts.list': () => [account(7, 'Rent')],
      'rules.list': async () => {
        lists += 1;
        if (lists > 1) {
          await reload.wait();
          return [];
        }
        return [{ id: 3, match_text: 'rent', direction: 'out', category_id: 7, category: 'Rent' }];
      },
      'rules.delete': () => true,
    };
    render(
      <ToastHost>
        <CategoriesScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    fireEvent.click(await screen.findByRole('tab', { name: /Rules/ }));
    const del = await screen.findByRole('button', { name: 'Delete' });
    await act(async () => fireEvent.click(del));
    await screen.findByText('Rule deleted.');
    expect(del).toHaveProperty('disabled', true);
    fireEvent.click(del);
    await act(async () => reload.releaseAll());
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull());
    expect(sent.filter((s) => s.cmd === 'rules.delete')).toHaveLength(1);
  });
});
